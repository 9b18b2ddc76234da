// What the caller may ask the root helper to run, read and install: the fixed kernel command
// line, the TUN configuration check, the geo-file staging, the official kernel archive and the
// source of a new helper executable. Stateless; runs on the helper's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::tunhelper::policy {

// Member names are the reply texts; each check's own order decides which one is reported.
enum class PolicyDeny {
  UserBinary,
  UserScript,
  Shell,
  Metacharacters,
  PathEscape,
  CallerArgv,
  CallerPid,
  Config,
  Device,
  TunOff,
  Digest,
  Geo,
  MissingOfficial,
  Version,
};
inline constexpr PolicyDeny kAllPolicyDenies[] = {
    PolicyDeny::UserBinary,      PolicyDeny::UserScript, PolicyDeny::Shell,
    PolicyDeny::Metacharacters,  PolicyDeny::PathEscape, PolicyDeny::CallerArgv,
    PolicyDeny::CallerPid,       PolicyDeny::Config,     PolicyDeny::Device,
    PolicyDeny::TunOff,          PolicyDeny::Digest,     PolicyDeny::Geo,
    PolicyDeny::MissingOfficial, PolicyDeny::Version};

[[nodiscard]] const char* to_text(PolicyDeny deny);

inline constexpr const char* kPinnedTag = "v1.19.33";
// No real kernel archive comes near this (80 MiB); a larger file is not read at all.
inline constexpr std::size_t kKernelArchiveCap = std::size_t{80} << 20;

struct OfficialArchive {
  std::string name;
  std::string sha256;
};

using Argv = std::vector<std::string>;

[[nodiscard]] Argv fixed_argv(const std::string& kernel, const std::string& work_dir,
                              const std::string& config);
[[nodiscard]] Result<Argv, PolicyDeny> decide_exec(
    const std::optional<Argv>& argv, const std::optional<std::string>& bin,
    const std::optional<std::string>& script, const std::string& config_path,
    const std::string& kernel, const std::string& work_dir, const std::string& config);
[[nodiscard]] PolicyDeny classify_forbidden_exec(std::string_view path);
[[nodiscard]] bool is_script_name(std::string_view path);
[[nodiscard]] Status<PolicyDeny> validate_tun_config(std::string_view text);
[[nodiscard]] bool caller_path_forbidden(std::string_view path);

// Stages "geoip.metadb" and "geosite.dat" from config_dir into work_dir after checking each
// against the manifest's size and SHA-256. The manifest defaults to the built-in one.
[[nodiscard]] Status<PolicyDeny> stage_geo_files(const std::string& config_dir,
                                                 const std::string& work_dir);
[[nodiscard]] Status<PolicyDeny> stage_geo_files_with(std::string_view manifest,
                                                      const std::string& config_dir,
                                                      const std::string& work_dir);

[[nodiscard]] Result<OfficialArchive, PolicyDeny> locked_darwin_archive(std::string_view arch);
[[nodiscard]] Result<std::string, PolicyDeny> install_official_archive(std::string_view bytes,
                                                                       std::string_view asset_name,
                                                                       const std::string& dest_dir);
[[nodiscard]] Status<PolicyDeny> upgrade_source_allowed(std::string_view source,
                                                        std::string_view caller_path);

}  // namespace vorla::tunhelper::policy

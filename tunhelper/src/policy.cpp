/*
 * Decides what the root helper may run, read and install, and answers each refusal with a
 * PolicyDeny reason. Starting the kernel draws on three separate checks: decide_exec turns down
 * commands supplied by the caller and builds the fixed one, validate_tun_config inspects the YAML
 * text, and stage_geo_files copies the geo data into the work folder after comparing size and
 * digest. Archives and upgrade sources have their own gates, which share the script-name and
 * caller-path tests. The functions keep no state between calls, so a caller has to make the checks
 * it needs before acting.
 */
#include "tunhelper/policy.hpp"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "config_reach.hpp"
#include "fs_util.hpp"
#include "kernel_runtime.hpp"
#include "text.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/copy.hpp"
#include "tunhelper/install.hpp"
#include "tunhelper/protocol.hpp"

namespace vorla::tunhelper::policy {
namespace {

// A YAML 1.2 core-schema boolean; a quoted scalar is a string whatever it says. Other tags are
// looked through, as the kernel does.
std::optional<bool> yaml_bool(const YAML::Node& node) {
  // yaml-cpp gives a quoted scalar the tag "!", so enable: "true" in quotes yields no boolean, and
  // validate_tun_config then refuses it as Config. The same happens to yes, on and 1.
  if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The value of the one key named `key` in a mapping; a repeated key makes the document invalid.
Result<std::optional<YAML::Node>, PolicyDeny> member(const YAML::Node& map, std::string_view key) {
  // Two kinds of failure stay apart: an absent key, or a node that is no mapping, gives an empty
  // optional, while a repeated key gives an error. The loop therefore runs to the end instead of
  // stopping at the first match.
  std::optional<YAML::Node> found;
  if (!map.IsMap()) return found;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      if (found) return fail(PolicyDeny::Config);
      found = it->second;
    }
  }
  return found;
}

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct GeoFile {
  std::string name;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Accepts a manifest only if "files" holds exactly two objects, each with one of the two known
// names, a string digest and an unsigned size; a negative or fractional size fails. One bad entry
// rejects the whole manifest. The digest's form is not tested here but in stage_geo_files_with,
// before the comparison.
std::optional<std::vector<GeoFile>> parse_manifest(std::string_view manifest) {
  const std::optional<nlohmann::json> parsed =
      parse_json(manifest, JsonRules{DuplicateKey::LastWins, true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  auto files = v.find("files");
  if (files == v.end() || !files->is_array() || files->size() != 2) return std::nullopt;
  std::vector<GeoFile> out;
  for (const auto& f : *files) {
    if (!f.is_object()) return std::nullopt;
    auto name = f.find("name");
    auto sha = f.find("sha256");
    auto bytes = f.find("bytes");
    if (name == f.end() || !name->is_string() || sha == f.end() || !sha->is_string() ||
        bytes == f.end() || !bytes->is_number_unsigned()) {
      return std::nullopt;
    }
    std::string n = name->get<std::string>();
    if (n != "geoip.metadb" && n != "geosite.dat") return std::nullopt;
    out.push_back(GeoFile{n, sha->get<std::string>(), bytes->get<std::uint64_t>()});
  }
  return out;
}

std::string slashed(std::string_view p) { return text::slashed_text(p); }

}  // namespace

// The switch has no default branch; the return after it answers for a value outside the enum.
const char* to_text(PolicyDeny deny) {
  switch (deny) {
    case PolicyDeny::UserBinary:
      return "UserBinary";
    case PolicyDeny::UserScript:
      return "UserScript";
    case PolicyDeny::Shell:
      return "Shell";
    case PolicyDeny::Metacharacters:
      return "Metacharacters";
    case PolicyDeny::PathEscape:
      return "PathEscape";
    case PolicyDeny::CallerArgv:
      return "CallerArgv";
    case PolicyDeny::CallerPid:
      return "CallerPid";
    case PolicyDeny::Config:
      return "Config";
    case PolicyDeny::Device:
      return "Device";
    case PolicyDeny::TunOff:
      return "TunOff";
    case PolicyDeny::Digest:
      return "Digest";
    case PolicyDeny::Geo:
      return "Geo";
    case PolicyDeny::MissingOfficial:
      return "MissingOfficial";
    case PolicyDeny::Version:
      return "Version";
  }
  return "UserBinary";
}

// The result has exactly five items with the kernel path first. reap::spawn_kernel checks both, so
// an option added here is refused there until its count is changed too.
Argv fixed_argv(const std::string& kernel, const std::string& work_dir, const std::string& config) {
  return {utf8_lossy(kernel), "-d", utf8_lossy(work_dir), "-f", utf8_lossy(config)};
}

// The caller's config_path is checked but never reaches the command line: the returned arguments
// come only from kernel, work_dir and config. An argv that is present but empty counts as not
// given.
Result<Argv, PolicyDeny> decide_exec(const std::optional<Argv>& argv,
                                     const std::optional<std::string>& bin,
                                     const std::optional<std::string>& script,
                                     const std::string& config_path, const std::string& kernel,
                                     const std::string& work_dir, const std::string& config) {
  if (argv && !argv->empty()) return fail(PolicyDeny::CallerArgv);
  // classify_forbidden_exec has no approving result, so a bin or script that is present is refused
  // whatever it says, even when empty; the call only selects the reason.
  if (bin) return fail(classify_forbidden_exec(*bin));
  if (script) return fail(classify_forbidden_exec(*script));
  // A NUL would end the path early for the system calls and leave the checks below looking at
  // a different file ("cfg.sh" NUL ".yaml" is read as cfg.sh).
  if (config_path.empty() || auth::path_has_shell_meta(config_path) || text::has_nul(config_path)) {
    return fail(PolicyDeny::Metacharacters);
  }
  if (auth::path_escapes(config_path)) return fail(PolicyDeny::PathEscape);
  if (is_script_name(config_path) || text::contains(config_path, "tun-watch")) {
    return fail(PolicyDeny::UserScript);
  }
  return fixed_argv(kernel, work_dir, config);
}

// Picks the most telling reason for a path that is refused anyway, so the order of the tests
// matters. "/bin/sh" ends in "/sh" and gives Shell, a plain "/opt/run.sh" gives UserScript, and
// blank text or an ordinary program gives UserBinary.
PolicyDeny classify_forbidden_exec(std::string_view raw) {
  const std::string_view path = trim_white_space(raw);
  if (path.empty()) return PolicyDeny::UserBinary;
  if (auth::path_has_shell_meta(path) || text::has_nul(path) || auth::path_escapes(path)) {
    return PolicyDeny::Metacharacters;
  }
  if (auth::is_interpreter(path) || path.ends_with("/sh") || path.ends_with("/bash")) {
    return PolicyDeny::Shell;
  }
  if (is_script_name(path) || text::contains(path, "tun-watch")) return PolicyDeny::UserScript;
  return PolicyDeny::UserBinary;
}

bool is_script_name(std::string_view path) {
  // Both separators count, so "C:\x\run.ps1" is judged as "run.ps1". The suffixes are compared
  // with case; the last test also catches "TUN-WATCH.SH".
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return (name.size() >= 3 && name.ends_with(".sh")) || name.ends_with(".ps1") ||
         name.ends_with(".command") || equals_ascii_nocase(name, "tun-watch.sh");
}

Status<PolicyDeny> validate_tun_config(std::string_view config) {
  // This looks at the raw text before any parsing, so one of these phrases refuses the
  // configuration even inside a YAML comment or a quoted value.
  if (trim_white_space(config).starts_with("#!") || text::contains(config, "kill -TERM") ||
      text::contains(config, "do shell script")) {
    return fail(PolicyDeny::UserScript);
  }
  // The YAML reader throws on malformed input and limits its own nesting depth.
  try {
    YAML::Node root = YAML::Load(std::string(config));
    auto tun = member(root, "tun");
    if (!tun) return fail(tun.error());
    // The checks peel off three layers: the Result reports a repeated key, the optional an absent
    // one, and the node its type. An absent tun section is therefore Config, whereas a present one
    // with enable: false is TunOff.
    if (!*tun || !(*tun)->IsMap()) return fail(PolicyDeny::Config);
    auto enable = member(**tun, "enable");
    if (!enable) return fail(enable.error());
    if (!*enable) return fail(PolicyDeny::Config);
    auto on = yaml_bool(**enable);
    if (!on) return fail(PolicyDeny::Config);
    if (!*on) return fail(PolicyDeny::TunOff);
    auto device = member(**tun, "device");
    if (!device) return fail(device.error());
    // A missing device is refused as well; the name must be written out and equal kDevice exactly,
    // the same name the route cleanup matches rows against.
    if (!*device || !(*device)->IsScalar() || (*device)->Scalar() != protocol::kDevice) {
      return fail(PolicyDeny::Device);
    }
    // The kernel runs as root: the rest of the configuration may not open it to others, let it
    // serve, read or write files outside its work folder, or let it set the system clock.
    if (!config_reach::confined(root)) return fail(PolicyDeny::Config);
    return {};
  } catch (...) {
    // Whatever is thrown, by the YAML reader or by the checks on its nodes, ends as a Config
    // refusal and does not reach the caller.
    return fail(PolicyDeny::Config);
  }
}

bool caller_path_forbidden(std::string_view path) {
  const std::string t = slashed(path);
  // The entries without a closing slash match as bare text, so "/tmp" covers "/tmp/a" and also
  // "/tmpfiles"; "/Users/" needs the slash.
  for (std::string_view prefix : {"/Users/", "/home/", "/tmp", "/private/tmp", "/var/tmp",
                                  "/var/folders", "/private/var/folders"}) {
    if (t.starts_with(prefix)) return true;
  }
  // The exemption for the client's own folder applies only to paths that passed the prefixes:
  // "/Library/Application Support/net.vorlane.client/x" is allowed, while the same folder under
  // "/Users/" was already refused above.
  return text::contains(t, "/Library/Application Support/") &&
         !text::contains(t, "/Library/Application Support/net.vorlane.client/");
}

Status<PolicyDeny> stage_geo_files(const std::string& config_dir, const std::string& work_dir) {
  return stage_geo_files_with(kernel_runtime::geo_manifest(), config_dir, work_dir);
}

Status<PolicyDeny> stage_geo_files_with(std::string_view manifest, const std::string& config_dir,
                                        const std::string& work_dir) {
  std::optional<std::vector<GeoFile>> files;
  try {
    files = parse_manifest(manifest);
  } catch (...) {
  }
  // An exception and a malformed manifest both leave files empty, so this one test covers them,
  // before any folder is created.
  if (!files) return fail(PolicyDeny::Geo);
  if (!fs::create_dirs(work_dir, fs::kFolderMode)) return fail(PolicyDeny::Geo);
  for (const auto& f : *files) {
    // Refuse a file far larger than expected before reading it all into memory.
    auto bytes = copy::read_regular_nofollow(fs::join(config_dir, f.name), f.bytes);
    // The read limit only stops larger files, so the exact size is compared here too. The bytes
    // that were hashed are the bytes written below; reading the source again for the copy would
    // let it change in between. If the second file fails, the first is already in work_dir.
    if (!bytes || bytes->size() != f.bytes || !is_hex64(f.sha256) ||
        !kernel_runtime::sha256_matches(*bytes, f.sha256)) {
      return fail(PolicyDeny::Geo);
    }
    if (!copy::write_regular_nofollow(fs::join(work_dir, f.name), *bytes)) {
      return fail(PolicyDeny::Geo);
    }
  }
  return {};
}

Result<OfficialArchive, PolicyDeny> locked_darwin_archive(std::string_view arch) {
  auto asset = kernel_runtime::resolve("darwin", arch);
  // An architecture without a known asset is reported as Digest, as there is no checksum to hold
  // an archive to.
  if (!asset) return fail(PolicyDeny::Digest);
  return OfficialArchive{asset->name, asset->sha256};
}

Result<std::string, PolicyDeny> install_official_archive(std::string_view bytes,
                                                         std::string_view asset_name,
                                                         const std::string& dest_dir) {
  if (is_script_name(asset_name) || text::contains(asset_name, "tun-watch")) {
    return fail(PolicyDeny::UserScript);
  }
  // The destination must pass both tests: owned by the helper, and not under a folder that callers
  // can use.
  if (!install::dest_dir_is_helper_owned(dest_dir) || caller_path_forbidden(dest_dir)) {
    return fail(PolicyDeny::UserBinary);
  }
  std::string_view stem = asset_name;
  if (stem.ends_with(".gz")) stem.remove_suffix(3);
  std::vector<std::string_view> pieces;
  // Splits the name at each dash: "mihomo-darwin-arm64-x.gz" loses ".gz" and becomes "mihomo",
  // "darwin", "arm64", "x". At least three pieces are needed, since the second and third are read
  // as system and architecture.
  for (std::size_t pos = 0;;) {
    auto dash = stem.find('-', pos);
    pieces.push_back(
        stem.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (pieces.size() < 3 || pieces[0] != "mihomo") return fail(PolicyDeny::Digest);
  const std::string_view os = pieces[1];
  const std::string_view arch = pieces[2];
  if (os != "linux" && os != "windows" && os != "darwin") return fail(PolicyDeny::Digest);
  if (arch != "amd64" && arch != "arm64") return fail(PolicyDeny::Digest);
  auto asset = kernel_runtime::resolve(os, arch);
  if (!asset) return fail(PolicyDeny::Digest);
  // The pieces only select the expected asset; the full name must then equal it, so further pieces
  // or another ending do not pass.
  if (asset_name != asset->name || text::contains(asset_name, "compatible")) {
    return fail(PolicyDeny::Digest);
  }
  // The digest comes from the resolved asset, never from the caller, and is checked before
  // install_verified is asked to put anything in dest_dir.
  if (!kernel_runtime::sha256_matches(bytes, asset->sha256)) return fail(PolicyDeny::Digest);
  auto path = kernel_runtime::install_verified(bytes, asset_name, asset->sha256, dest_dir);
  if (!path) return fail(PolicyDeny::Digest);
  return *path;
}

Status<PolicyDeny> upgrade_source_allowed(std::string_view source, std::string_view caller_path) {
  // The path tests below see the whole text, the system calls only what comes before a NUL:
  // "Info.plist" NUL "/vorlane-tun-helper" would pass as the helper.
  if (text::has_nul(source)) return fail(PolicyDeny::Metacharacters);
  if (auth::is_interpreter(source)) return fail(PolicyDeny::Shell);
  if (is_script_name(utf8_lossy(source))) return fail(PolicyDeny::Shell);
  if (caller_path_forbidden(source) || auth::is_temp_path(source))
    return fail(PolicyDeny::UserBinary);
  if (source.empty() || source[0] != '/') return fail(PolicyDeny::UserBinary);
  // The prefix test at the end compares text only, so "/A.app/Contents/../../x/vorlane-tun-helper"
  // would pass it while leading out of the bundle.
  for (const auto& c : auth::components(source)) {
    if (c == "." || c == "..") return fail(PolicyDeny::UserBinary);
  }
  const std::string caller = slashed(caller_path);
  // Derives the bundle from the caller: "/Applications/A.app/Contents/MacOS/A" gives
  // "/Applications/A.app", so the source must start with "/Applications/A.app/Contents/". Without
  // that marker the caller path itself has to end in ".app".
  auto cut = caller.find("/Contents/MacOS/");
  const std::string bundle = cut == std::string::npos ? caller : caller.substr(0, cut);
  if (!bundle.ends_with(".app")) return fail(PolicyDeny::UserBinary);
  const std::string src = slashed(source);
  if (src.starts_with(bundle + "/Contents/") && src.ends_with("/vorlane-tun-helper")) {
    return {};
  }
  return fail(PolicyDeny::UserBinary);
}

}  // namespace vorla::tunhelper::policy

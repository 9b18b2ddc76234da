// The caller's application bundle and the kernel placement from its official archive.
#include "base/utf8.hpp"
#include "fs_util.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/copy.hpp"
#include "tunhelper/service.hpp"

namespace vorla::tunhelper::service {

// Cuts at the first "/Contents/MacOS/", so "/Applications/A.app/Contents/MacOS/a" gives
// "/Applications/A.app", and a bundle nested in another gives the outer one. If the text before
// that first match does not end in ".app", the result is empty and no later match is tried.
std::optional<std::string> app_root(std::string_view exe_path) {
  const std::string t = utf8_lossy(exe_path);
  auto cut = t.find("/Contents/MacOS/");
  if (cut == std::string::npos) return std::nullopt;
  std::string root = t.substr(0, cut);
  if (!root.ends_with(".app")) return std::nullopt;
  return root;
}

Result<std::string, policy::PolicyDeny> place_from_bundle(const std::string& caller,
                                                          std::string_view arch,
                                                          const std::string& dest_dir) {
  // The archive's name comes from the policy for this arch; the caller's path decides only the
  // folder it is looked for in.
  auto expected = policy::locked_darwin_archive(arch);
  if (!expected) return fail(expected.error());
  auto root = app_root(caller);
  if (!root) return fail(policy::PolicyDeny::MissingOfficial);
  const std::string archive = fs::join(fs::join(*root, "Contents/Resources/macos"), expected->name);
  auto root_parts = auth::components(*root);
  auto archive_parts = auth::components(archive);
  // The size test must come first: std::equal with three iterators reads as many archive parts as
  // the root has.
  if (archive_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), archive_parts.begin())) {
    return fail(policy::PolicyDeny::UserBinary);
  }
  // The bytes read here are what gets installed, so the archive is not opened by path a second
  // time.
  auto bytes = copy::read_regular_nofollow(archive, policy::kKernelArchiveCap);
  if (!bytes) return fail(policy::PolicyDeny::MissingOfficial);
  return policy::install_official_archive(*bytes, expected->name, dest_dir);
}

}  // namespace vorla::tunhelper::service

/*
 * Judges a connecting process by its uid, path, bundle id, team id and cdhash: denied with a
 * reason, accepted as the recorded build, or stale. gate takes the decision and calls the path
 * tests in an order that later ones rely on. path_escapes, is_interpreter and exe_is_app_binary
 * split the path through components, so they agree on where names begin. No state is kept between
 * calls.
 */
#include "tunhelper/auth.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "text.hpp"

namespace vorla::tunhelper::auth {
namespace {

constexpr std::array<std::string_view, 17> kInterpreters = {
    "sh",      "bash", "zsh",  "dash", "ksh",       "csh",  "tcsh",       "python", "python2",
    "python3", "perl", "ruby", "node", "osascript", "pwsh", "powershell", "env"};

constexpr std::string_view kShellMeta = "\t\n\r!\"$&'()*;<>?[\\]`{|}";

}  // namespace

const char* to_text(DenyReason reason) {
  switch (reason) {
    case DenyReason::WrongUid:
      return "WrongUid";
    case DenyReason::RootPeer:
      return "RootPeer";
    case DenyReason::NotApp:
      return "NotApp";
    case DenyReason::Interpreter:
      return "Interpreter";
    case DenyReason::TempPath:
      return "TempPath";
    case DenyReason::BundleId:
      return "BundleId";
    case DenyReason::PathEscape:
      return "PathEscape";
    case DenyReason::TeamId:
      return "TeamId";
  }
  return "WrongUid";
}

// Splits like a POSIX path: repeated "/" collapse, an inner "." is dropped, a leading "." of a
// relative path stays, ".." stays. The root is reported as "/".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) out.emplace_back("/");
  bool first_part = true;
  std::size_t i = 0;
  // The bound includes path.size(): a path ending in "/" yields one last empty part, which is
  // skipped, and i = size + 1 then ends the loop. "/a//./b/../c" gives "/", "a", "b", "..", "c".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part != "." || (!absolute && first_part)) out.emplace_back(part);
    first_part = false;
  }
  return out;
}

// Drops ".." without resolving it, so "/X.app/Contents/MacOS/../y" reads as X.app, Contents,
// MacOS, y. gate therefore runs path_escapes before exe_is_app_binary.
std::vector<std::string> normal_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : components(path)) {
    if (c == "/" || c == "." || c == "..") continue;
    out.push_back(utf8_lossy(c));
  }
  return out;
}

bool path_has_shell_meta(std::string_view s) {
  return s.find_first_of(kShellMeta) != std::string_view::npos;
}

bool path_escapes(std::string_view path) {
  if (path.empty() || path[0] != '/') return true;
  for (const auto& c : components(path)) {
    if (c == "." || c == "..") return true;
  }
  return false;
}

// The exact comparisons catch the folders themselves, since each fragment ends in "/". A fragment
// matches anywhere, so "/Users/a/tmp/x" counts as temporary too.
bool is_temp_path(std::string_view path) {
  const std::string t = text::slashed_text(path);
  if (t == "/tmp" || t == "/var/tmp" || t == "/private/tmp") return true;
  for (std::string_view fragment : {"/tmp/", "/private/tmp/", "/var/tmp/", "/var/folders/",
                                    "/private/var/folders/", "/dev/shm/"}) {
    if (t.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool is_interpreter_name(std::string_view name) {
  return std::any_of(kInterpreters.begin(), kInterpreters.end(),
                     [&](std::string_view known) { return equals_ascii_nocase(name, known); });
}

bool is_interpreter(std::string_view path) {
  auto parts = components(path);
  // No final name (the root alone, a trailing ".."), or one that is not UTF-8: treated as one.
  if (parts.empty()) return true;
  const std::string& last = parts.back();
  if (last == "/" || last == ".." || last == ".") return true;
  if (!is_valid_utf8(last)) return true;
  return is_interpreter_name(last);
}

bool exe_is_app_binary(std::string_view path) {
  auto parts = normal_components(path);
  const std::size_t n = parts.size();
  // n is unsigned, so n - 4 would wrap on a shorter path. Counting from the end lets the bundle
  // sit at any depth: "/Applications/X.app/Contents/MacOS/X" has n = 5 and its bundle at parts[1].
  if (n < 4) return false;
  const std::string& bundle = parts[n - 4];
  return bundle.size() >= 4 && bundle.ends_with(".app") && parts[n - 3] == "Contents" &&
         parts[n - 2] == "MacOS" && !parts[n - 1].empty();
}

GateOutcome gate(const Peer& peer, const RecordedGui& recorded,
                 const std::optional<std::string>& bundle_id, const TeamIdPolicy& team_policy,
                 const std::optional<std::string>& team_id) {
  // Tested before the recorded uid, so root is refused even when recorded.uid is 0.
  if (peer.uid == 0) return DenyReason::RootPeer;
  if (peer.uid != recorded.uid) return DenyReason::WrongUid;
  // An unset or empty expected team skips this test; once one is set, a missing team id is denied
  // like a wrong one.
  if (team_policy.expected && !team_policy.expected->empty() &&
      (!team_id || *team_id != *team_policy.expected)) {
    return DenyReason::TeamId;
  }
  if (path_escapes(peer.path)) return DenyReason::PathEscape;
  if (path_has_shell_meta(peer.path)) return DenyReason::PathEscape;
  if (is_temp_path(peer.path)) return DenyReason::TempPath;
  if (is_interpreter(peer.path)) return DenyReason::Interpreter;
  if (!exe_is_app_binary(peer.path)) return DenyReason::NotApp;
  if (!bundle_id || *bundle_id != kAppIdentifier) return DenyReason::BundleId;
  // An unread cdhash can never prove the caller is the recorded build.
  if (peer.path == recorded.path && !peer.cdhash.empty() && peer.cdhash == recorded.cdhash) {
    return GateOk{};
  }
  // The caller passed every test, but its path or cdhash differs from the record.
  return GateStale{};
}

}  // namespace vorla::tunhelper::auth

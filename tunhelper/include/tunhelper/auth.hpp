// Who is calling: the connected caller, the recorded desktop program, the path tests the whole
// helper shares, and the gate that compares the two. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorla::tunhelper::auth {

inline constexpr const char* kAppIdentifier = "net.vorlane.client";

// The caller of one connection, built before its request is read.
struct Peer {
  std::string path;    // executable path the kernel reports for the peer's pid, valid UTF-8
  std::string cdhash;  // empty when it could not be read
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

// The desktop program recorded at install time, copied out of the state for each check.
struct RecordedGui {
  std::string path;
  std::string cdhash;
  std::uint32_t uid = 0;
};

// Always switched off in this system; kept so the team check keeps its place in the gate, after
// the uid checks and before the path checks.
struct TeamIdPolicy {
  std::optional<std::string> expected;
};

// Refusals of a caller; the member names are the reply texts. gate() has its own test order.
enum class DenyReason {
  WrongUid,
  RootPeer,
  NotApp,
  Interpreter,
  TempPath,
  BundleId,
  PathEscape,
  TeamId
};
inline constexpr DenyReason kAllDenyReasons[] = {
    DenyReason::WrongUid, DenyReason::RootPeer, DenyReason::NotApp,     DenyReason::Interpreter,
    DenyReason::TempPath, DenyReason::BundleId, DenyReason::PathEscape, DenyReason::TeamId};

[[nodiscard]] const char* to_text(DenyReason reason);

struct GateOk {};
struct GateStale {};
using GateOutcome = std::variant<GateOk, GateStale, DenyReason>;

// The first failing test decides.
[[nodiscard]] GateOutcome gate(const Peer& peer, const RecordedGui& recorded,
                               const std::optional<std::string>& bundle_id,
                               const TeamIdPolicy& team_policy,
                               const std::optional<std::string>& team_id);

// Path components as std::filesystem splits them, each as text.
[[nodiscard]] std::vector<std::string> components(std::string_view path);
// Components without the root, "." and "..".
[[nodiscard]] std::vector<std::string> normal_components(std::string_view path);

[[nodiscard]] bool path_has_shell_meta(std::string_view text);
[[nodiscard]] bool path_escapes(std::string_view path);
[[nodiscard]] bool is_temp_path(std::string_view path);
[[nodiscard]] bool is_interpreter(std::string_view path);
[[nodiscard]] bool is_interpreter_name(std::string_view name);
[[nodiscard]] bool exe_is_app_binary(std::string_view path);

}  // namespace vorla::tunhelper::auth

// The simulated Mac of the stand-in macOS tools: a typed view of the state file that every tool in
// one tools folder shares, for the tools themselves and for tests and other stand-ins.
//
// The file is "<tools folder>/macos-state.json"; "<tools folder>/macos-state.json.lock" is the
// lock. Every reader takes flock(LOCK_SH) and every read-modify-write flock(LOCK_EX) on the lock
// file, and a write replaces the state file whole (temporary file + rename), so a process that
// reads without the lock still sees the old state or the new one, never a torn file. A missing
// state file reads as default_mac(); the build writes that default when it installs the tools.
//
// Format (JSON, one object; all keys required unless marked optional, unknown keys are an error):
//   "services": [ { "name": text, "enabled": bool,
//                   "web" | "secure_web" | "socks": { "enabled": bool, "server": text,
//                                                     "port": 0..65535 } } ]   (listed order)
//   "routes": [ { "destination": text, "gateway": text, "flags": text, "netif": text,
//                 "expire": text (optional, "") } ]
//             destination: "default" or dotted octets with an optional "/prefix", long or short
//             ("1.0.0.0/8", "128.0/1"); netstat prints it in the Mac's short form ("1", "128.0/1").
//   "console_user": { "uid": u32, "gid": u32 }              the owner of /dev/console
//   "admin_prompt": { "answer": "allow" | "cancel" | "fail" }  how the next prompts end
//   "prompts_shown": [ { "prompt": text or null, "command": text } ]   one per admin prompt
//   "signatures": { absolute path: { "signed": bool, "identifier": text,
//                                    "authority": text (optional, ""),
//                                    "cdhash": text (optional, "") } }
//             a path without an entry counts as linker-signed when it is an executable file.
//             "authority" is the signing certificate of a developer-signed file (ad hoc when
//             empty); "cdhash" the content it was signed with: the signature then travels with
//             that content (a copy is signed alike) and a change of the file breaks it.
//   "xattrs": { absolute path: { attribute name: text value } }
//   "launchd_jobs": [ "system/<label>", ... ]               loaded launchd jobs
//   "networksetup_calls": [ [ text, ... ] ]   (optional, [])  the arguments of every networksetup
//             run, in order: the call log tests read
//   "faults": [ { "tool": text, "args": [ text, ... ], "status": 0..255 (optional, 1),
//                 "stdout": text (optional, ""), "stderr": text (optional, ""),
//                 "kill_caller": bool (optional, false), "times": u32 (optional) } ]
//             (optional, [])
//             how the next runs of networksetup, netstat or route end instead of their work: the
//             first fault whose tool matches and whose "args" begin the run's arguments prints
//             "stdout" and "stderr" and exits with "status", changing nothing; with "kill_caller"
//             it first sends SIGKILL to the process that ran the tool (a program killed between
//             two calls). "times" counts down per use and the fault goes at 0; without it the
//             fault stays.
//             The optional keys are written only when they differ from their default, so files
//             of the earlier format read and write back unchanged.
//
// A program without this library follows the same protocol: flock(LOCK_EX) the lock file, read
// the JSON, change it, write "<state>.tmp.<pid>" and rename it over the state file, unlock.
//
// Values are plain records; StateFile holds only a path. Any thread; the lock is per process
// call (flock on a descriptor opened for that call), so threads and processes serialise alike.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vorla::macos_standin {

inline constexpr const char* kStateFileName = "macos-state.json";

// Every name the multi-call program answers to, as installed in the tools folder.
inline constexpr std::array<const char*, 10> kToolNames = {
    "networksetup", "netstat", "route", "osascript", "codesign",
    "xattr",        "launchctl", "stat", "ps",       "kill"};

struct ProxySetting {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
  bool operator==(const ProxySetting&) const = default;
};

struct NetworkService {
  std::string name;
  bool enabled = true;  // a disabled service is listed with a leading "*"
  ProxySetting web;
  ProxySetting secure_web;
  ProxySetting socks;
  bool operator==(const NetworkService&) const = default;
};

struct Route {
  std::string destination;
  std::string gateway;
  std::string flags = "UGSc";
  std::string netif;
  std::string expire;
  bool operator==(const Route&) const = default;
};

struct ConsoleUser {
  std::uint32_t uid = 501;
  std::uint32_t gid = 20;
  bool operator==(const ConsoleUser&) const = default;
};

enum class PromptAnswer { Allow, Cancel, Fail };

struct PromptShown {
  std::optional<std::string> prompt;  // none when the script gave no "with prompt"
  std::string command;                // the shell command behind the prompt
  bool operator==(const PromptShown&) const = default;
};

struct Signature {
  Signature() = default;
  Signature(bool is_signed_, std::string identifier_, std::string authority_ = {},
            std::string cdhash_ = {})
      : is_signed(is_signed_),
        identifier(std::move(identifier_)),
        authority(std::move(authority_)),
        cdhash(std::move(cdhash_)) {}
  bool is_signed = true;
  std::string identifier;
  std::string authority;  // "Developer ID Application: NAME (TEAM)"; empty: ad hoc
  std::string cdhash;     // empty: follows the file at the path, whatever its content
  bool operator==(const Signature&) const = default;
};

// One planned failure of a tool run (see "faults" above).
struct ToolFault {
  std::string tool;
  std::vector<std::string> args;  // a run matches when its arguments begin with these
  int status = 1;
  std::string out;
  std::string err;
  bool kill_caller = false;
  std::optional<std::uint32_t> times;  // none: every matching run
  bool operator==(const ToolFault&) const = default;
};

struct MacState {
  std::vector<NetworkService> services;
  std::vector<Route> routes;
  ConsoleUser console_user;
  PromptAnswer admin_prompt = PromptAnswer::Allow;
  std::vector<PromptShown> prompts_shown;
  std::map<std::string, Signature> signatures;
  std::map<std::string, std::map<std::string, std::string>> xattrs;
  std::vector<std::string> launchd_jobs;
  std::vector<std::vector<std::string>> networksetup_calls;
  std::vector<ToolFault> faults;
  bool operator==(const MacState&) const = default;
};

// A fresh Mac: services "Wi-Fi", "Bluetooth PAN" (disabled), "Thunderbolt Bridge", all proxies
// off; a default route on en0 with its usual neighbours; console user 501:20; prompts allowed.
[[nodiscard]] MacState default_mac();

[[nodiscard]] Result<MacState, std::string> parse_state(const std::string& json_text);
[[nodiscard]] std::string render_state(const MacState& state);  // pretty JSON, trailing newline

class StateFile {
 public:
  explicit StateFile(std::filesystem::path tools_dir);

  const std::filesystem::path& path() const { return path_; }

  [[nodiscard]] Result<MacState, std::string> read() const;
  [[nodiscard]] Status<std::string> write(const MacState& state) const;
  // Read, change and store under one exclusive lock; the change returns false to store nothing.
  [[nodiscard]] Status<std::string> update(const std::function<bool(MacState&)>& change) const;

  // The stand-in kernel's TUN routes: appended in order; removal drops every row on `netif`
  // whose destination text is one of `destinations` (exact text, as netstat prints it).
  [[nodiscard]] Status<std::string> add_route(const Route& route) const;
  [[nodiscard]] Status<std::string> remove_routes(const std::string& netif,
                                                  const std::vector<std::string>& destinations) const;
  [[nodiscard]] Status<std::string> set_admin_prompt(PromptAnswer answer) const;
  [[nodiscard]] Status<std::string> set_console_user(ConsoleUser user) const;
  // Appends a fault after the ones already planned.
  [[nodiscard]] Status<std::string> add_fault(const ToolFault& fault) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
};

// The cdhash the stand-in codesign reports for a file: the first 20 bytes of the SHA-256 of its
// content, as 40 lower-case hex digits, so any rebuilt binary gets a new one.
[[nodiscard]] Result<std::string, std::string> content_cdhash(const std::filesystem::path& file);

// The folder the build installed the tools in (VORLA_MACOS_TOOLS_DIR).
[[nodiscard]] std::filesystem::path built_tools_dir();

// A private copy of a tools folder for one test: every tool name hard-linked (copied when links
// fail) into `to`, with a fresh default state. Tools find their state beside their own executable.
[[nodiscard]] Status<std::string> make_tools_folder(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

}  // namespace vorla::macos_standin

// osascript: one AppleScript statement, `do shell script "..."` with its usual parameters. The
// command runs through /bin/sh -c as the real one does; an administrator prompt is recorded in
// the state and answered as the state says (allowed, cancelled or failed).
//
// An allowed prompt runs the command as root, as the real one does. The stand-in can do that only
// when it already runs as root, or as a root-owned set-user-ID copy that a test (run as root)
// made for an unprivileged caller. Such a copy trusts its state only when nobody but root can
// change the folder and the state file (else the caller could answer its own prompt), runs every
// command without a prompt as its caller, and gives the root command a fixed environment, not
// the caller's.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "spawn.hpp"
#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

struct ShellScript {
  std::string command;
  std::optional<std::string> prompt;
  bool admin = false;
  bool alter_line_endings = true;
};

struct Parser {
  const std::string& src;
  std::size_t pos = 0;

  void skip_space() {
    while (pos < src.size() && (src[pos] == ' ' || src[pos] == '\t' || src[pos] == '\n' || src[pos] == '\r')) ++pos;
  }
  bool word(std::string_view w) {
    skip_space();
    if (src.compare(pos, w.size(), w) != 0) return false;
    const std::size_t end = pos + w.size();
    if (end < src.size() && (std::isalnum(static_cast<unsigned char>(src[end])) || src[end] == '_')) return false;
    pos = end;
    return true;
  }
  // An AppleScript string literal; \" \\ \n \t \r are its escapes.
  std::optional<std::string> string_literal() {
    skip_space();
    if (pos >= src.size() || src[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < src.size(); ++pos) {
      const char c = src[pos];
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\\' && pos + 1 < src.size()) {
        const char e = src[++pos];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
};

std::optional<ShellScript> parse_script(const std::string& src) {
  Parser p{src};
  if (!p.word("do") || !p.word("shell") || !p.word("script")) return std::nullopt;
  auto command = p.string_literal();
  if (!command) return std::nullopt;
  ShellScript s{*command, std::nullopt, false, true};
  while (true) {
    p.skip_space();
    if (p.pos >= src.size()) return s;
    if (p.word("with")) {
      if (p.word("prompt")) {
        auto text = p.string_literal();
        if (!text) return std::nullopt;
        s.prompt = *text;
      } else if (p.word("administrator") && p.word("privileges")) {
        s.admin = true;
      } else {
        return std::nullopt;
      }
    } else if (p.word("without") && p.word("altering") && p.word("line") && p.word("endings")) {
      s.alter_line_endings = false;
    } else {
      return std::nullopt;
    }
  }
}

// AppleScript counts source offsets in UTF-16 code units.
std::size_t utf16_length(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

int execution_error(const std::string& statement, const std::string& message, int number) {
  print_err("0:" + std::to_string(utf16_length(statement)) + ": execution error: " + message + " (" +
            std::to_string(number) + ")\n");
  return 1;
}

// Gives up the set-user-ID root of a copy for good: the command then runs as its caller.
bool drop_to_caller() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::geteuid() == uid && ::getegid() == gid) return true;
  if (::geteuid() == 0 && ::setgroups(0, nullptr) != 0) return false;
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
  return ::geteuid() == uid && ::getegid() == gid;
}

// Only root can change the entry: owned by root, not writable by group or others, no link.
bool only_root_changes(const std::filesystem::path& path, bool may_be_missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return may_be_missing && errno == ENOENT;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode);
}

// A set-user-ID copy answers prompts from a state that the caller cannot have written.
std::optional<std::string> untrusted_state(const StateFile& state) {
  const auto dir = state.path().parent_path();
  if (!only_root_changes(dir, false)) return dir.string();
  if (!only_root_changes(state.path(), true)) return state.path().string();
  const auto lock = state.path().string() + ".lock";
  if (!only_root_changes(lock, true)) return lock;
  return std::nullopt;
}

// The command behind an allowed prompt: root through and through, in "/", with the environment of
// a root login instead of the caller's.
std::optional<std::string> become_root() {
  if (::geteuid() != 0) {
    return "the prompt was allowed, but only a root process or a root-owned set-user-ID copy of "
           "the stand-in can run the command as root";
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return std::string("cannot become root: ") + std::strerror(errno);
  }
  const passwd* pw = ::getpwuid(0);
  const std::string home = pw && pw->pw_dir ? pw->pw_dir : "/";
  ::clearenv();
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", "root", 1);
  ::setenv("LOGNAME", "root", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  if (::chdir("/") != 0) return std::string("cannot enter /: ") + std::strerror(errno);
  return std::nullopt;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

int osascript_main(const Args& args, const StateFile& state) {
  // A set-user-ID copy: root until the prompt is answered, the caller otherwise.
  const bool set_uid_copy = ::geteuid() == 0 && ::getuid() != 0;
  if (set_uid_copy) {
    if (auto where = untrusted_state(state)) {
      if (!drop_to_caller()) return stand_in_failure("osascript", "cannot drop root");
      return stand_in_failure("osascript", "set-user-ID copy refused: " + *where +
                                               " can be changed by others than root");
    }
  }
  std::string source;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e" && i + 1 < args.size()) {
      source += (source.empty() ? "" : "\n") + args[++i];
    } else if (args[i] == "-e") {
      print_err("osascript: option requires an argument -- e\n"
                "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n");
      return 1;
    } else {
      return stand_in_failure("osascript", "only scripts given with -e are simulated");
    }
  }
  const std::string statement = trim(source);
  const auto script = parse_script(statement);
  if (!script) {
    return stand_in_failure("osascript",
                            "only one `do shell script \"...\"` statement (with prompt, with "
                            "administrator privileges, without altering line endings) is simulated");
  }
  if (!script->admin && !drop_to_caller()) return stand_in_failure("osascript", "cannot drop root");
  if (script->admin) {
    PromptAnswer answer = PromptAnswer::Allow;
    auto recorded = state.update([&](MacState& s) {
      answer = s.admin_prompt;
      s.prompts_shown.push_back(PromptShown{script->prompt, script->command});
      return true;
    });
    if (!recorded) return stand_in_failure("osascript", recorded.error());
    switch (answer) {
      case PromptAnswer::Allow: break;
      case PromptAnswer::Cancel: return execution_error(statement, "User canceled.", -128);
      case PromptAnswer::Fail:
        return execution_error(statement, "The administrator user name or password was incorrect.",
                               -60005);
    }
    if (auto refused = become_root()) return stand_in_failure("osascript", *refused);
  }
  std::string error;
  auto run = run_captured({"/bin/sh", "-c", script->command}, &error);
  if (!run) return execution_error(statement, error, -1);
  if (run->status != 0) {
    std::string message = run->err;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message.empty()) message = "The command exited with a non-zero status.";
    return execution_error(statement, message, run->status < 0 ? 1 : run->status);
  }
  std::string result = run->out;
  if (!result.empty() && result.back() == '\n') result.pop_back();
  if (script->alter_line_endings) {
    for (char& c : result) {
      if (c == '\n') c = '\r';
    }
  }
  print_out(result + "\n");
  return 0;
}

}  // namespace vorla::macos_standin::tools

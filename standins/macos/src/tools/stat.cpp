// stat: BSD "stat -f FORMAT". "/dev/console" belongs to the simulated Mac's console user; other
// files are this machine's.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <cstring>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage =
    "usage: stat [-FLnq] [-f format | -l | -r | -s | -x] [-t timefmt] [file|handle ...]\n";

// A uid without an account on this machine, as the simulated console user's may be, is shown as
// its number.
std::string user_name(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

// One line for one file; false with the message printed for a directive we don't know.
bool render(const std::string& format, const std::string& file, const struct stat& st,
            std::string& out) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    const std::size_t start = i;
    if (++i >= format.size()) {
      print_err("stat: %: bad format\n");
      return false;
    }
    char c = format[i];
    // "S" only sets the flag and the next letter picks the field: "%Su" is the owner's name, "%u"
    // the number. A format ending in "%S" keeps c at "S" and is refused below.
    const bool string_form = c == 'S';
    if (string_form && i + 1 < format.size()) c = format[++i];
    switch (c) {
      case '%': out += '%'; break;
      case 'u': out += string_form ? user_name(st.st_uid) : std::to_string(st.st_uid); break;
      case 'g': out += string_form ? group_name(st.st_gid) : std::to_string(st.st_gid); break;
      case 'N': out += file; break;
      case 'z': out += std::to_string(st.st_size); break;
      case 'l': out += std::to_string(st.st_nlink); break;
      case 'i': out += std::to_string(st.st_ino); break;
      case 'p': {
        char buf[16];
        // The whole mode is printed, file type bits included: a regular file with permissions 0644
        // gives 100644.
        std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode));
        out += buf;
        break;
      }
      default:
        print_err("stat: " + format.substr(start, i - start + 1) + ": bad format\n");
        return false;
    }
  }
  return true;
}

}  // namespace

int stat_main(const Args& args, const StateFile& state) {
  std::optional<std::string> format;
  bool newline = true, follow = false, quiet = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    const std::string& a = args[i];
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'n') newline = false;
      else if (c == 'L') follow = true;
      else if (c == 'q') quiet = true;
      else if (c == 'f') {
        // The format is the rest of the word or, when nothing follows the letter, the next
        // argument: "-nf%u" and "-nf", "%u" mean the same. The break below is needed because the
        // rest of the word is used up.
        std::string v = a.substr(j + 1);
        if (v.empty()) {
          if (i + 1 >= args.size()) {
            print_err("stat: option requires an argument -- f\n" + std::string(kUsage));
            return 1;
          }
          v = args[++i];
        }
        format = v;
        break;
      } else if (std::strchr("Flrsxt", c)) {
        return stand_in_failure("stat", std::string("option -") + c + " is not simulated");
      } else {
        print_err(std::string("stat: illegal option -- ") + c + "\n" + kUsage);
        return 1;
      }
    }
  }
  if (!format) return stand_in_failure("stat", "only -f FORMAT is simulated");
  if (i >= args.size()) return stand_in_failure("stat", "reading standard input is not simulated");
  int status = 0;
  for (; i < args.size(); ++i) {
    const std::string& file = args[i];
    struct stat st {};
    const int rc = follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
    if (file == "/dev/console") {
      auto s = state.read();
      if (!s) return stand_in_failure("stat", s.error());
      // The device may be absent on this machine, so the failure is dropped and zeros are used;
      // owner and group are then set from the state either way.
      if (rc != 0) st = {};
      st.st_uid = s->console_user.uid;
      st.st_gid = s->console_user.gid;
    } else if (rc != 0) {
      // -q silences the message, but the status still becomes 1 and the remaining files are
      // handled.
      if (!quiet) print_err("stat: " + file + ": stat: " + std::strerror(errno) + "\n");
      status = 1;
      continue;
    }
    std::string line;
    // The line is printed only once it is complete, so a bad directive leaves no partial line; it
    // also ends the run, as it would fail for the other files too.
    if (!render(*format, file, st, line)) return 1;
    print_out(line + (newline ? "\n" : ""));
  }
  return status;
}

}  // namespace vorla::macos_standin::tools

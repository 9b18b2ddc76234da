// xattr: the simulated Mac's extended attributes (kept in the state, keyed by resolved path).
#include <sys/stat.h>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage =
    "usage: xattr [-l] [-r] [-s] [-v] [-x] file [file ...]\n"
    "       xattr -p [-l] [-r] [-s] [-v] [-x] attr_name file [file ...]\n"
    "       xattr -w [-r] [-s] [-x] attr_name attr_value file [file ...]\n"
    "       xattr -d [-r] [-s] attr_name file [file ...]\n"
    "       xattr -c [-r] [-s] file [file ...]\n";

int usage(const std::string& why) {
  print_err(why + "\n\n" + kUsage);
  return 64;  // EX_USAGE
}

// Prints its own message, so callers only set the status. stat follows symbolic links, so a
// dangling link counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  print_err("xattr: No such file: " + path + "\n");
  return false;
}

}  // namespace

int xattr_main(const Args& args, const StateFile& state) {
  // When several mode letters are given the last one wins: "-pd" deletes.
  char mode = 'n';  // n: list names, p, w, d, c
  bool long_form = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    for (char c : args[i].substr(1)) {
      if (c == 'h') {
        print_out(std::string("xattr: ") + kStandInNote + "\n" + kUsage);
        return 0;
      }
      if (c == 'l') long_form = true;
      else if (c == 'p' || c == 'w' || c == 'd' || c == 'c') mode = c;
      else if (c == 'r' || c == 's' || c == 'v' || c == 'x') {
        return stand_in_failure("xattr", std::string("option -") + c + " is not simulated");
      } else {
        return usage(std::string("option -") + c + " not recognized");
      }
    }
  }
  std::string name, value;
  // Counts the words that must stand before the first file. For "-d name" alone i is 1 and needs
  // is 1, so the two arguments are fewer than the three required and usage is shown.
  const std::size_t needs = mode == 'w' ? 2 : (mode == 'p' || mode == 'd') ? 1 : 0;
  if (args.size() < i + needs + 1) return usage("No files specified.");
  if (needs >= 1) name = args[i++];
  if (needs == 2) value = args[i++];
  const std::vector<std::string> files(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  int status = 0;
  if (mode == 'n' || mode == 'p') {
    // One snapshot serves all files on the command line.
    auto s = state.read();
    if (!s) return stand_in_failure("xattr", s.error());
    for (const auto& f : files) {
      if (!exists(f)) {
        status = 1;
        continue;
      }
      const std::string prefix = files.size() > 1 ? f + ": " : "";
      auto it = s->xattrs.find(file_key(f));
      // Lets a file without an entry behave like one with an empty set, so listing prints nothing
      // and -p reports the name as missing.
      const std::map<std::string, std::string> none;
      const auto& attrs = it == s->xattrs.end() ? none : it->second;
      if (mode == 'n') {
        for (const auto& [n, v] : attrs) print_out(prefix + n + (long_form ? ": " + v : "") + "\n");
      } else if (auto a = attrs.find(name); a != attrs.end()) {
        print_out(prefix + (long_form ? name + ": " : "") + a->second + "\n");
      } else {
        print_err("xattr: " + f + ": No such xattr: " + name + "\n");
        status = 1;
      }
    }
    return status;
  }
  // Each file has its own update, so a missing attribute on one does not keep the others from
  // being changed.
  for (const auto& f : files) {
    if (!exists(f)) {
      status = 1;
      continue;
    }
    const std::string key = file_key(f);
    bool missing = false;
    auto done = state.update([&](MacState& s) {
      // Creates the entry when the file has none; the erase below takes it out again if it ends up
      // empty, so a failed -d or a -c leaves no empty set. attrs must not be used after that
      // erase.
      auto& attrs = s.xattrs[key];
      if (mode == 'w') attrs[name] = value;
      else if (mode == 'c') attrs.clear();
      else if (attrs.erase(name) == 0) missing = true;
      if (attrs.empty()) s.xattrs.erase(key);
      return !missing;
    });
    if (!done) return stand_in_failure("xattr", done.error());
    if (missing) {
      print_err("xattr: " + f + ": No such xattr: " + name + "\n");
      status = 1;
    }
  }
  return status;
}

}  // namespace vorla::macos_standin::tools

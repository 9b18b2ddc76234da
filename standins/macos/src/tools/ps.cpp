// ps: "-o keywords -p pids" (and -A) from /proc, in the macOS column forms.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage =
    "usage: ps [-AaCcEefhjlMmrSTvwXx] [-O fmt | -o fmt] [-G gid[,gid...]]\n"
    "          [-g grp[,grp...]] [-u [uid,uid...]]\n"
    "          [-p pid[,pid...]] [-t tty[,tty...]] [-U user[,user...]]\n"
    "       ps [-L]\n";

struct Column {
  std::string keyword;
  std::string header;
};

struct Proc {
  long pid = 0, ppid = 0, pgrp = 0, session = 0, tpgid = 0, nice = 0;
  char state = '?';
  unsigned uid = 0;
  std::string comm, command;
};

// Reads stat, cmdline and status from the process's /proc folder. None means stat could not be
// read, as when the process ended after it was listed; both callers in ps_main then leave it out.
std::optional<Proc> read_proc(long pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(dir + "/stat");
  std::string text;
  if (!std::getline(stat_file, text)) return std::nullopt;
  // The name sits in parentheses and may hold spaces; the fields after the last ")" are fixed.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.comm = text.substr(open + 1, close - open - 1);
  // Skips the ")" and the space after it. For "42 (my app) S 1 42" comm is "my app" and the stream
  // starts at "S", so a space in the name cannot shift the fields.
  std::istringstream rest(text.substr(close + 2));
  long tty = 0, skip = 0;
  rest >> p.state >> p.ppid >> p.pgrp >> p.session >> tty >> p.tpgid;
  for (int i = 0; i < 10; ++i) rest >> skip;  // flags .. cstime
  long priority = 0;
  rest >> priority >> p.nice;
  std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  while (!args.empty() && args.back() == '\0') args.pop_back();
  for (char& c : args) {
    if (c == '\0') c = ' ';
  }
  // Kernel threads and zombies have an empty cmdline. They show the name from stat in parentheses,
  // and comm keeps that name.
  p.command = args.empty() ? "(" + p.comm + ")" : args;
  // macOS shows the executable's path as given (argv[0]) for comm.
  const auto first = args.find(' ');
  if (!args.empty()) p.comm = args.substr(0, first);
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real, effective, saved and filesystem ids; the extraction skips the tab
      // and takes the first, the real one.
      std::istringstream(line.substr(4)) >> p.uid;
      break;
    }
  }
  return p;
}

// macOS letters: R runnable, S sleeping, U uninterruptible, T stopped, Z zombie, I idle; then
// + (foreground group), s (session leader), < and N (priority).
std::string mac_stat(const Proc& p) {
  std::string s;
  switch (p.state) {
    case 'R': s = "R"; break;
    case 'D': s = "U"; break;
    case 'T':
    case 't': s = "T"; break;
    case 'Z':
    case 'X': s = "Z"; break;
    case 'I': s = "I"; break;
    default: s = "S"; break;
  }
  if (p.nice < 0) s += "<";
  if (p.nice > 0) s += "N";
  if (p.pid == p.session) s += "s";
  // tpgid is -1 without a controlling terminal, hence the test for a positive value. A session
  // leader in the foreground group ends in "s+".
  if (p.tpgid > 0 && p.tpgid == p.pgrp) s += "+";
  return s;
}

// Also serves as the list of known keywords: add_columns calls it with an empty Proc just to see
// whether a value comes back. A keyword added here is accepted there at once, with its upper-case
// form as heading.
std::optional<std::string> value_of(const Proc& p, const std::string& k) {
  if (k == "pid") return std::to_string(p.pid);
  if (k == "ppid") return std::to_string(p.ppid);
  if (k == "pgid") return std::to_string(p.pgrp);
  if (k == "uid") return std::to_string(p.uid);
  if (k == "stat" || k == "state") return mac_stat(p);
  if (k == "comm" || k == "ucomm") return p.comm;
  if (k == "command" || k == "args") return p.command;
  return std::nullopt;
}

std::string default_header(const std::string& k) {
  if (k == "stat" || k == "state") return "STAT";
  if (k == "command" || k == "args") return "COMMAND";
  if (k == "comm" || k == "ucomm") return "COMM";
  std::string h = k;
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

bool add_columns(const std::string& format, std::vector<Column>& cols) {
  std::size_t start = 0;
  // Trace of "pid,comm=NAME, X": the comma at 3 comes before the "=" at 8, so pid is added and
  // start becomes 4; now "=" comes first and the header is "NAME, X". Empty pieces, as in
  // "pid,,stat" or after a trailing comma, are passed over.
  while (start <= format.size()) {
    const auto eq = format.find('=', start);
    auto comma = format.find_first_of(", ", start);
    // "keyword=header" takes the rest of the argument as the header.
    if (eq != std::string::npos && (comma == std::string::npos || eq < comma)) {
      const std::string k = format.substr(start, eq - start);
      cols.push_back({k, format.substr(eq + 1)});
      return value_of(Proc{}, k).has_value();
    }
    const std::string k = format.substr(start, comma - start);
    if (!k.empty()) {
      if (!value_of(Proc{}, k)) return false;
      cols.push_back({k, default_header(k)});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

int ps_main(const Args& args) {
  std::vector<Column> cols;
  std::vector<long> pids;
  bool all = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "-p") {
      if (i + 1 >= args.size()) {
        print_err("ps: option requires an argument -- " + a.substr(1) + "\n" + kUsage);
        return 1;
      }
      const std::string& v = args[++i];
      if (a == "-o") {
        if (!add_columns(v, cols)) {
          print_err("ps: " + v + ": keyword not found\n" + kUsage);
          return 1;
        }
        continue;
      }
      std::stringstream list(v);
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        const long pid = std::strtol(item.c_str(), &end, 10);
        // strtol turns an empty string into 0 with nothing left over, so emptiness needs its own
        // test. "12x" stops at "x" and is refused; 0 passes and simply matches no process.
        if (item.empty() || *end != '\0' || pid < 0) {
          print_err("ps: Invalid process id: " + item + "\n" + kUsage);
          return 1;
        }
        pids.push_back(pid);
      }
    } else if (a == "-A" || a == "-ax" || a == "-e") {
      all = true;
    } else {
      return stand_in_failure("ps", "only -o FORMAT, -p PIDS and -A are simulated");
    }
  }
  if (cols.empty()) add_columns("pid,stat,command", cols);
  std::vector<Proc> procs;
  // -A wins over a -p list, and its rows come in directory order; with -p they follow the order
  // given, duplicates included.
  if (all) {
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0) {
          if (auto p = read_proc(pid)) procs.push_back(*p);
        }
      }
      ::closedir(d);
    }
  } else if (pids.empty()) {
    return stand_in_failure("ps", "give -p PIDS or -A");
  } else {
    for (long pid : pids) {
      if (auto p = read_proc(pid)) procs.push_back(*p);
    }
  }
  bool any_header = false;
  // One non-empty header is enough for the heading row. "pid=" gives an empty one, so a format of
  // that kind alone prints values only.
  for (const auto& c : cols) any_header = any_header || !c.header.empty();
  std::string out;
  auto row = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      std::string cell = cells[i];
      // Pads to five characters except in the last column, which would otherwise get trailing
      // blanks. "42" gets three blanks plus the separator; longer values stay whole and push the
      // rest of the row right.
      if (i + 1 < cells.size() && cell.size() < 5) cell += std::string(5 - cell.size(), ' ');
      line += (i ? " " : "") + cell;
    }
    out += line + "\n";
  };
  if (any_header) {
    std::vector<std::string> headers;
    for (const auto& c : cols) headers.push_back(c.header);
    row(headers);
  }
  for (const auto& p : procs) {
    std::vector<std::string> cells;
    // The dereference relies on add_columns having refused the keywords value_of does not know.
    for (const auto& c : cols) cells.push_back(*value_of(p, c.keyword));
    row(cells);
  }
  print_out(out);
  // Like the real ps: no matching process means status 1.
  return procs.empty() ? 1 : 0;
}

}  // namespace vorla::macos_standin::tools

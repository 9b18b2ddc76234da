// kill: real signals to real processes, with the BSD kill's arguments and messages.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <cstring>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage =
    "usage: kill [-s signal_name] pid ...\n"
    "       kill -l [exit_status]\n"
    "       kill -signal_name pid ...\n"
    "       kill -signal_number pid ...\n";

struct Sig {
  const char* name;
  int number;
};

// Names stand without the SIG prefix, which signal_number strips before comparing. The table's
// order is also the order in which signal_list prints them. The numbers come from the host's
// headers, so a name sends the host's signal while a numeric argument goes out as given.
constexpr Sig kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
                            {"TRAP", SIGTRAP}, {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL},
                            {"BUS", SIGBUS},   {"SEGV", SIGSEGV}, {"SYS", SIGSYS},   {"PIPE", SIGPIPE},
                            {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"URG", SIGURG},   {"STOP", SIGSTOP},
                            {"TSTP", SIGTSTP}, {"CONT", SIGCONT}, {"CHLD", SIGCHLD}, {"TTIN", SIGTTIN},
                            {"TTOU", SIGTTOU}, {"IO", SIGIO},     {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
                            {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
                            {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};

// Accepts a number or a name in any case, with or without SIG: "9", "kill" and "SIGKILL" all give
// SIGKILL. A leading digit commits to the numeric form, so "9x" gives none, as does a number of
// NSIG or above. Zero is allowed, and kill(2) then only checks that the target can be signalled.
std::optional<int> signal_number(std::string name) {
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    char* end = nullptr;
    const long n = std::strtol(name.c_str(), &end, 10);
    if (*end == '\0' && n >= 0 && n < NSIG) return static_cast<int>(n);
    return std::nullopt;
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  for (const Sig& s : kSignals) {
    if (name == s.name) return s.number;
  }
  return std::nullopt;
}

std::string signal_list() {
  std::string out;
  for (const Sig& s : kSignals) out += std::string(out.empty() ? "" : " ") + s.name;
  return out + "\n";
}

int unknown_signal(const std::string& name) {
  print_err("kill: unknown signal " + name + "; valid signals:\n" + signal_list());
  return 2;
}

}  // namespace

// Settles the signal first, then walks the pids. Usage errors and unknown signals return 2 before
// anything has been sent; a failure on a single pid gives 1.
int kill_main(const Args& args) {
  if (args.empty()) {
    print_err(kUsage);
    return 2;
  }
  int sig = SIGTERM;
  std::size_t i = 0;
  const std::string& first = args[0];
  if (first == "-l") {
    print_out(signal_list());
    return 0;
  }
  // The index i moves past whatever named the signal, 2 for "-s NAME" and 1 for "-NAME", and stays
  // 0 when SIGTERM applies by default.
  if (first == "-s") {
    if (args.size() < 2) {
      print_err(kUsage);
      return 2;
    }
    auto n = signal_number(args[1]);
    if (!n) return unknown_signal(args[1]);
    sig = *n;
    i = 2;
  } else if (first.size() > 1 && first[0] == '-' && first != "--") {
    auto n = signal_number(first.substr(1));
    if (!n) return unknown_signal(first.substr(1));
    sig = *n;
    i = 1;
  }
  // A first argument with a dash is read as a signal, so a process group needs this separator or a
  // signal before it, as in "kill -- -123".
  if (i < args.size() && args[i] == "--") ++i;
  if (i >= args.size()) {
    print_err(kUsage);
    return 2;
  }
  int status = 0;
  // A bad or failing pid does not stop the loop; the later ones are still signalled and the status
  // stays 1.
  for (; i < args.size(); ++i) {
    char* end = nullptr;
    const long pid = std::strtol(args[i].c_str(), &end, 10);
    // An empty argument needs its own test because strtol leaves end on the terminator there, just
    // as after a full parse.
    if (args[i].empty() || *end != '\0') {
      print_err("kill: illegal process id: " + args[i] + "\n");
      status = 1;
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), sig) != 0) {
      print_err("kill: " + args[i] + ": " + std::strerror(errno) + "\n");
      status = 1;
    }
  }
  return status;
}

}  // namespace vorla::macos_standin::tools

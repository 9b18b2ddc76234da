// launchctl: "bootout" of jobs the simulated launchd has loaded. Nothing here starts programs.
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kBootoutUsage =
    "Usage: launchctl bootout <domain-target> [service-path1, service-path2, ...] | "
    "<service-target>\n"
    "<service-target> takes a form of <domain-target>/<service-id>.\n"
    "Please refer to `man launchctl` for explanation of the <domain-target> specifiers.\n";
constexpr int kUsageStatus = 64;

// Besides "system", a domain is one of four prefixes plus a non-empty rest without another slash:
// "gui/501" passes, while "gui/" and "gui/501/job" do not. The rest is not checked to be a number.
bool is_domain(const std::string& d) {
  if (d == "system") return true;
  for (const char* prefix : {"gui/", "user/", "login/", "pid/"}) {
    const std::string p = prefix;
    if (d.rfind(p, 0) == 0 && d.size() > p.size() &&
        d.find('/', p.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The value of the "Label" key, read the way the job file is written (a string after the key).
std::optional<std::string> plist_label(const std::string& text) {
  // A plain text search, not XML parsing: it takes the first string element found after the key
  // and returns its characters as written, entities included.
  const auto key = text.find("<key>Label</key>");
  if (key == std::string::npos) return std::nullopt;
  const auto open = text.find("<string>", key);
  // A missing opening tag makes close npos as well, so the one test below covers both tags.
  const auto close = open == std::string::npos ? open : text.find("</string>", open);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(open + 8, close - open - 8);
}

// The target must equal a stored job entry exactly, domain included. The result leaves the
// callback through found, because done tells only whether the update itself failed.
int bootout(const StateFile& state, const std::string& target) {
  bool found = false;
  auto done = state.update([&](MacState& s) {
    auto it = std::find(s.launchd_jobs.begin(), s.launchd_jobs.end(), target);
    if (it == s.launchd_jobs.end()) return false;
    // One entry goes per call; a duplicate of the same target would stay loaded.
    s.launchd_jobs.erase(it);
    found = true;
    return true;
  });
  if (!done) return stand_in_failure("launchctl", done.error());
  if (!found) {
    print_err("Boot-out failed: 3: No such process\n");
    return 3;
  }
  return 0;
}

}  // namespace

int launchctl_main(const Args& args, const StateFile& state) {
  if (args.empty() || args[0] == "help") {
    print_out(std::string("launchctl: ") + kStandInNote +
              ".\nUsage: launchctl <subcommand> ... | help [subcommand]\n"
              "Simulated subcommands:\n\tbootout\t\tUnloads the specified service.\n"
              "\tversion\t\tPrints the stand-in's version.\n");
    return 0;
  }
  if (args[0] == "version") {
    print_out(std::string("launchctl: ") + kStandInNote + "\n");
    return 0;
  }
  if (args[0] != "bootout") {
    return stand_in_failure("launchctl", "subcommand " + args[0] + " is not simulated");
  }
  if (args.size() < 2) {
    print_err(kBootoutUsage);
    return kUsageStatus;
  }
  const std::string& target = args[1];
  // A lone argument names a service; with more arguments the first is a domain and the rest are
  // job files.
  if (args.size() == 2) {
    // The last slash splits the target: "gui/501/com.example.job" gives domain "gui/501" and a
    // service id. A bare "gui/501" fails here, since "gui" alone is no domain, and so does a
    // target ending in a slash.
    const auto slash = target.rfind('/');
    if (slash == std::string::npos || !is_domain(target.substr(0, slash)) ||
        slash + 1 == target.size()) {
      print_err(std::string("Unrecognized target specifier.\n") + kBootoutUsage);
      return kUsageStatus;
    }
    return bootout(state, target);
  }
  if (!is_domain(target)) {
    print_err(std::string("Unrecognized target specifier.\n") + kBootoutUsage);
    return kUsageStatus;
  }
  // A failing path does not stop the later ones, and the last failure decides the status: a
  // missing file (2) followed by a job that is not loaded (3) ends with 3, and a later success
  // does not reset it.
  int status = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::ifstream in(args[i], std::ios::binary);
    if (!in) {
      print_err(args[i] + ": No such file or directory\nBoot-out failed: 2: No such file or directory\n");
      status = 2;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const auto label = plist_label(ss.str());
    if (!label) {
      print_err(args[i] + ": Invalid property list\nBoot-out failed: 5: Input/output error\n");
      status = 5;
      continue;
    }
    const int one = bootout(state, target + "/" + *label);
    if (one != 0) status = one;
  }
  return status;
}

}  // namespace vorla::macos_standin::tools

// vorla-bench-startup: cold start to first paint and peak memory of vorlane-client, each as a
// ratio to a bare WebKitGTK window (vorla-bench-bare-window) built beside it and measured in the
// same run on the same virtual display. A benchmark to run by hand, not a test.
//
//   vorla-bench-startup [RUNS]        (default 5 runs of each, alternating)
//
// First paint: the moment the screen's centre pixel shows the page background (#f5f6f8), polled
// through X11. Peak memory: the sum of VmHWM over the program's whole process tree (the UI process
// and WebKit's web and network processes), sampled until it is stopped 2 s after first paint.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            int keep_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Every process whose parent chain reaches `root`, root included.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool centre_shows_page(Display* dpy) {
  const int x = DisplayWidth(dpy, 0) / 2, y = DisplayHeight(dpy, 0) / 2;
  XImage* img = XGetImage(dpy, RootWindow(dpy, 0), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long pixel = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return pixel == 0xf5f6f8;
}

struct Sample {
  double first_paint_ms = 0;
  double peak_mib = 0;
};

std::optional<Sample> measure(const std::string& binary, const std::string& display,
                              Display* dpy) {
  const fs::path home = fs::temp_directory_path() / ("bench-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const auto start = Clock::now();
  pid_t pid = spawn({binary}, {{"DISPLAY", display}, {"HOME", home.string()}});
  std::map<pid_t, long> hwm;
  std::optional<Clock::time_point> painted;
  const auto deadline = start + 30s;
  while (Clock::now() < deadline) {
    for (pid_t p : process_tree(pid)) hwm[p] = std::max(hwm[p], vm_hwm_kib(p));
    if (!painted && centre_shows_page(dpy)) painted = Clock::now();
    if (painted && Clock::now() - *painted > 2s) break;
    std::this_thread::sleep_for(2ms);
  }
  for (pid_t p : process_tree(pid)) hwm[p] = std::max(hwm[p], vm_hwm_kib(p));
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, WNOHANG);
  // The page must be gone before the next run looks at the same pixel.
  for (int i = 0; i < 500 && centre_shows_page(dpy); ++i) std::this_thread::sleep_for(10ms);
  fs::remove_all(home);
  if (!painted) return std::nullopt;
  long total = 0;
  for (const auto& [p, kib] : hwm) total += kib;
  return Sample{std::chrono::duration<double, std::milli>(*painted - start).count(),
                total / 1024.0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string bin = VORLA_BIN_DIR;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t xvfb = spawn({VORLA_XVFB, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      "1280x1024x24", "-nolisten", "tcp"},
                     {}, fds[1]);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  const std::string display = ":" + number;
  Display* dpy = number.empty() ? nullptr : XOpenDisplay(display.c_str());
  if (!dpy) {
    std::cerr << "vorla-bench-startup: no virtual display\n";
    ::kill(xvfb, SIGTERM);
    return 1;
  }
  std::vector<double> app_ms, bare_ms, app_mib, bare_mib;
  for (int i = 0; i < runs; ++i) {
    auto bare = measure(bin + "/vorla-bench-bare-window", display, dpy);
    auto app = measure(bin + "/vorlane-client", display, dpy);
    if (!bare || !app) {
      std::cerr << "vorla-bench-startup: a window never painted (run " << i + 1 << ")\n";
      continue;
    }
    bare_ms.push_back(bare->first_paint_ms);
    bare_mib.push_back(bare->peak_mib);
    app_ms.push_back(app->first_paint_ms);
    app_mib.push_back(app->peak_mib);
  }
  XCloseDisplay(dpy);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  if (app_ms.empty()) return 1;
  std::printf("runs: %zu of each (medians)\n", app_ms.size());
  std::printf("cold start to first paint: vorlane-client %.0f ms, bare window %.0f ms, ratio %.2f\n",
              median(app_ms), median(bare_ms), median(app_ms) / median(bare_ms));
  std::printf("peak RSS, all processes: vorlane-client %.1f MiB, bare window %.1f MiB, ratio %.2f\n",
              median(app_mib), median(bare_mib), median(app_mib) / median(bare_mib));
  return 0;
}

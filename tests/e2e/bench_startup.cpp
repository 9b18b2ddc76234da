// vorla-bench-startup: cold start to first paint and peak memory of vorlane-client, each against
// a bare WebKitGTK window (vorla-bench-bare-window) built beside it and measured in the same run
// on the same private virtual display, alternating. A benchmark to run by hand, not a test.
//
//   vorla-bench-startup [ROUNDS]        (default 9 rounds of each, after one warm-up of each)
//
// Each start runs with a fresh home folder (so the program starts as on a first launch) and no
// other environment than DISPLAY and HOME. First paint: the first moment the program's window
// shows more than one colour. An empty window is one flat colour (the window's or the web view's
// background), whatever the page's style is; the first frame of any page with content is not.
// Peak memory: the sum of VmHWM over the program's process tree (the UI process and WebKit's web
// and network processes), read until the program is stopped 2 s after its first paint.
//
// Prints a readable summary and two lines for scripts/bench:
//   ROW startup_paint ms MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
//   ROW startup_memory MiB MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
// or "SKIP NAME REASON" when it cannot measure. It always exits 0.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

constexpr auto kPaintDeadline = 30s;
constexpr auto kAfterPaint = 2s;
constexpr auto kFramePoll = 2ms;
constexpr auto kTreePoll = 50ms;

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int keep_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A bench stopped half-way leaves no display or program behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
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
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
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

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The largest mapped top-level window on the display: the program's own (the display is private
// and only one program runs on it at a time).
std::optional<Area> program_window(Display* dpy) {
  Window root_ret = 0, parent_ret = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Area> best;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput || a.width < 64 || a.height < 64) {
      continue;
    }
    if (!best || a.width * a.height > best->width * best->height) {
      best = Area{a.x, a.y, a.width, a.height};
    }
  }
  if (children) XFree(children);
  return best;
}

// Whether the area of the screen shows more than one colour.
bool shows_content(Display* dpy, const Area& area) {
  const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
  const int x = std::max(0, area.x), y = std::max(0, area.y);
  const int w = std::min(area.width, screen_w - x), h = std::min(area.height, screen_h - y);
  if (w <= 0 || h <= 0) return false;
  // The root window's pixels: what is on the screen, child windows of the program included.
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return false;
  bool varied = false;
  if (img->bits_per_pixel == 32) {
    const auto first = *reinterpret_cast<const std::uint32_t*>(img->data) & 0xffffffu;
    for (int row = 0; row < h && !varied; ++row) {
      const auto* line =
          reinterpret_cast<const std::uint32_t*>(img->data + row * img->bytes_per_line);
      for (int col = 0; col < w; ++col) {
        if ((line[col] & 0xffffffu) != first) {
          varied = true;
          break;
        }
      }
    }
  } else {
    const unsigned long first = XGetPixel(img, 0, 0);
    for (int row = 0; row < h && !varied; ++row) {
      for (int col = 0; col < w; ++col) {
        if (XGetPixel(img, col, row) != first) {
          varied = true;
          break;
        }
      }
    }
  }
  XDestroyImage(img);
  return varied;
}

// Windows come and go between a query and the next request; such errors are expected here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void stop_tree(pid_t pid) {
  const std::set<pid_t> tree = process_tree(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // WebKit's processes end with the UI process; any left over would skew the next start.
  for (pid_t p : tree) {
    if (p != pid) ::kill(p, SIGKILL);
  }
}

struct Sample {
  double first_paint_ms = 0;
  double peak_mib = 0;
};

struct Measured {
  std::optional<Sample> sample;
  std::string why;  // when there is no sample
};

Measured measure(const std::string& binary, const std::string& display, Display* dpy) {
  // A window left by the previous start must be gone before this one is looked for.
  for (int i = 0; i < 500 && program_window(dpy); ++i) std::this_thread::sleep_for(10ms);
  const fs::path home =
      fs::temp_directory_path() / ("vorla-bench-startup-home-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home, ec);
  if (ec) return {std::nullopt, home.string() + ": " + ec.message()};

  const auto start = Clock::now();
  const pid_t pid = spawn({binary}, {"DISPLAY=" + display, "HOME=" + home.string()});
  std::map<pid_t, long> hwm;
  auto record_tree = [&] {
    for (pid_t p : process_tree(pid)) hwm[p] = std::max(hwm[p], vm_hwm_kib(p));
  };
  bool painted = false;
  Clock::time_point painted_at{};
  auto next_tree = start;
  std::string why = "its window never showed content within 30 s";
  while (Clock::now() - start < kPaintDeadline) {
    const auto now = Clock::now();
    if (now >= next_tree) {
      record_tree();
      next_tree = now + kTreePoll;
    }
    if (!painted) {
      if (auto area = program_window(dpy); area && shows_content(dpy, *area)) {
        painted = true;
        painted_at = Clock::now();
      }
    } else if (now - painted_at > kAfterPaint) {
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      why = "it ended before painting (status " + std::to_string(status) + ")";
      painted = false;
      break;
    }
    std::this_thread::sleep_for(kFramePoll);
  }
  record_tree();
  stop_tree(pid);
  fs::remove_all(home, ec);
  if (!painted) return {std::nullopt, fs::path(binary).filename().string() + ": " + why};
  long total = 0;
  for (const auto& [p, kib] : hwm) total += kib;
  return {
      Sample{std::chrono::duration<double, std::milli>(painted_at - start).count(), total / 1024.0},
      ""};
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

void print_row(const char* name, const char* unit, const Stats& s, const Stats& floor) {
  std::printf("ROW %s %s %.1f %.1f %.1f %.1f %.1f %.1f\n", name, unit, s.median, s.min, s.max,
              floor.median, floor.min, floor.max);
}

void skip_both(const std::string& why) {
  std::printf("SKIP startup_paint %s\nSKIP startup_memory %s\n", why.c_str(), why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string bin = VORLA_BIN_DIR;
  int fds[2];
  if (::pipe(fds) != 0) {
    skip_both("no pipe for the virtual display");
    return 0;
  }
  const pid_t xvfb = spawn({VORLA_XVFB, "-displayfd", std::to_string(fds[1]), "-screen", "0",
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
    skip_both(std::string("no virtual display (") + VORLA_XVFB + " did not start)");
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return 0;
  }
  XSetErrorHandler(&ignore_x_error);
  const std::string bare_bin = bin + "/vorla-bench-bare-window";
  const std::string app_bin = bin + "/vorlane-client";
  std::vector<double> app_ms, bare_ms, app_mib, bare_mib;
  std::string failure;
  // One start of each first, so that both find the libraries in the page cache.
  (void)measure(bare_bin, display, dpy);
  (void)measure(app_bin, display, dpy);
  for (int i = 0; i < rounds; ++i) {
    const Measured bare = measure(bare_bin, display, dpy);
    const Measured app = measure(app_bin, display, dpy);
    if (!bare.sample || !app.sample) {
      failure = bare.sample ? app.why : bare.why;
      std::fprintf(stderr, "vorla-bench-startup: round %d: %s\n", i + 1, failure.c_str());
      continue;
    }
    bare_ms.push_back(bare.sample->first_paint_ms);
    bare_mib.push_back(bare.sample->peak_mib);
    app_ms.push_back(app.sample->first_paint_ms);
    app_mib.push_back(app.sample->peak_mib);
  }
  XCloseDisplay(dpy);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  if (app_ms.empty()) {
    skip_both("no round painted: " + failure);
    return 0;
  }
  const Stats a_ms = stats(app_ms), b_ms = stats(bare_ms);
  const Stats a_mib = stats(app_mib), b_mib = stats(bare_mib);
  std::printf("rounds: %zu of %d (medians, min-max)\n", app_ms.size(), rounds);
  std::printf(
      "cold start to first paint: vorlane-client %.0f ms (%.0f-%.0f), bare window %.0f ms "
      "(%.0f-%.0f), ratio %.2f\n",
      a_ms.median, a_ms.min, a_ms.max, b_ms.median, b_ms.min, b_ms.max, a_ms.median / b_ms.median);
  std::printf(
      "peak memory, all processes: vorlane-client %.1f MiB (%.1f-%.1f), bare window "
      "%.1f MiB (%.1f-%.1f), ratio %.2f\n",
      a_mib.median, a_mib.min, a_mib.max, b_mib.median, b_mib.min, b_mib.max,
      a_mib.median / b_mib.median);
  print_row("startup_paint", "ms", a_ms, b_ms);
  print_row("startup_memory", "MiB", a_mib, b_mib);
  return 0;
}

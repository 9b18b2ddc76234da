// vorla-bench-helper-hello: the helper's "Hello" round trip -- the real daemon through its
// test-only entry point (vorlane-tun-helper-test), with its caller checks, over its socket --
// against a bare Unix-socket round trip of the same sizes. A benchmark to run by hand as root
// (the helper serves only a program of the console user, from an application bundle outside any
// temporary or home folder), not a test.
//
//   vorla-bench-helper-hello [ROUNDS]        (default 31)
//
// It builds a private installation under /var/lib or /opt (stand-in tools with user 65534 at the
// console, a bundle holding vorla-bench-helper-client as the desktop program), installs and
// starts the helper, and runs the client as that user; the client measures and prints
//   ROW helper_hello us MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
// This program prints "SKIP helper_hello REASON" when it cannot get that far. It always exits 0.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/standin_tools.hpp"
#include "testsupport/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorla::testsupport::Finished;
using vorla::testsupport::RunAs;
using vorla::testsupport::TestProcess;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

int skip(const std::string& why) {
  std::printf("SKIP helper_hello %s\n", why.c_str());
  return 0;
}

// A fresh folder that every user may pass through, outside the temporary and home folders that
// the helper refuses; removed with its contents when the bench ends.
class Root {
 public:
  Root() {
    for (const char* base : {"/var/lib", "/opt"}) {
      std::string templ = std::string(base) + "/vorla-bench-helper-XXXXXX";
      if (::mkdtemp(templ.data()) == nullptr) continue;
      if (::chmod(templ.c_str(), 0755) != 0) {
        ::rmdir(templ.c_str());
        continue;
      }
      path_ = templ;
      return;
    }
  }
  ~Root() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  if (::geteuid() != 0) return skip("needs root: the helper runs as root and serves another user");
  Root root;
  if (root.path().empty()) return skip("no folder under /var/lib or /opt that every user may pass");
  const std::string r = root.path();
  const std::string system_root = r + "/sys/Library/Application Support/net.vorlane.client";
  const std::string socket = r + "/run/tun.sock";
  const std::string plist = r + "/sys/Library/LaunchDaemons/net.vorlane.client.tunhelper.plist";
  const std::string app = r + "/Applications/Vorlanix.app";
  const std::string exe = app + "/Contents/MacOS/vorlane-client";
  const std::string bare_dir = r + "/bare";

  auto tools = vorla::testsupport::StandinTools::make(r + "/tools");
  if (!tools) return skip("tools folder: " + tools.error());
  if (auto console = tools->state().set_console_user({kUser, kGroup}); !console.ok()) {
    return skip("console user: " + console.error());
  }
  std::error_code ec;
  fs::create_directories(fs::path(exe).parent_path(), ec);
  fs::create_directories(r + "/run", ec);
  fs::create_directories(bare_dir, ec);
  fs::copy_file(VORLA_BENCH_HELPER_CLIENT, exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return skip("bundle: " + ec.message());
  ::chmod(exe.c_str(), 0755);
  if (::chown(bare_dir.c_str(), kUser, kGroup) != 0) {
    return skip("bare folder: " + std::string(std::strerror(errno)));
  }
  std::ofstream(app + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>net.vorlane.client</string>"
         "<key>CFBundleExecutable</key><string>vorlane-client</string></dict></plist>";

  // The test entry point takes the layout and the tools on its command line.
  std::vector<std::string> helper{VORLA_BENCH_HELPER};
  for (const char* arg : {"--root", system_root.c_str(), "--socket", socket.c_str(), "--plist",
                          plist.c_str(), "--tools", tools->path().c_str()}) {
    helper.push_back(arg);
  }
  std::vector<std::string> install = helper;
  install.insert(install.end(), {"--install", "--gui", exe});
  auto installed = TestProcess::run_to_end({.argv = install}, 60s);
  if (!installed) return skip("install: " + installed.error());
  if (installed->status != 0) return skip("install failed: " + last_line(installed->err));

  auto daemon = TestProcess::start({.argv = helper,
                                    .out = vorla::testsupport::Stream::null(),
                                    .err = vorla::testsupport::Stream::null()});
  if (!daemon) return skip("daemon: " + daemon.error());
  bool up = false;
  for (int i = 0; i < 800 && !up; ++i) {
    up = listening(socket);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  if (!up) return skip("the helper does not listen at its socket");

  auto measured = TestProcess::run_to_end(
      {.argv = {exe, socket, bare_dir + "/bare.sock", std::to_string(rounds)},
       .run_as = RunAs{kUser, kGroup}},
      300s);
  daemon->signal(SIGTERM);
  (void)daemon->wait_exit(5s);
  if (!measured) return skip("client: " + measured.error());
  std::fputs(measured->out.c_str(), stdout);
  if (measured->out.find("ROW helper_hello") == std::string::npos &&
      measured->out.find("SKIP helper_hello") == std::string::npos) {
    return skip("the client printed no figure: " + last_line(measured->err));
  }
  return 0;
}

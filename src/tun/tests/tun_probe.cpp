// vorla-tun-probe: a stand-in desktop program for the TUN process tests. The tests copy it into
// an application bundle as "Contents/MacOS/vorlane-client" and run it as an unprivileged user, so
// the real helper sees the kind of caller it serves. Each run makes one call of the helper client
// as the desktop program would (socket and tools from their test doors) and prints its outcome.
// Never installed.
//   vorla-tun-probe hello              the HelperCheck: "Ready", "NeedsUpgrade", "NotInstalled",
//                                      or "Message <text>"
//   vorla-tun-probe stop               the HelperStop
//   vorla-tun-probe install PROMPT     "installed", or the message (status 1)
//   vorla-tun-probe start-stop CONFIG  the "StartTun" answer (one JSON line), then the HelperStop
//                                      (the helper stops a kernel whose desktop program has gone)
#include <cstdio>
#include <string>

#include "desktop/tun/helper_client.hpp"
#include "desktop/tun/helper_install.hpp"
#include "test_doors.hpp"

namespace {

namespace vd = vorla::desktop;

int print(const std::string& line, int status = 0) {
  std::printf("%s\n", line.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vorla::desktop::apply_test_doors_from_env();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hello" && argc == 2) {
    const vd::HelperCheck check = vd::helper_hello();
    std::string line = vd::to_text(check.kind);
    if (check.kind == vd::HelperCheckKind::Message) line += " " + check.message;
    return print(line);
  }
  if (mode == "stop" && argc == 2) return print(vd::to_text(vd::helper_stop_tun()));
  if (mode == "install" && argc == 3) {
    auto installed = vd::install_helper(argv[2]);
    return installed ? print("installed") : print(installed.error(), 1);
  }
  if (mode == "start-stop" && argc == 3) {
    auto started = vd::helper_request(vd::start_tun_request(argv[2]), vd::kStartTunReceiveSecs);
    if (!started) {
      return print(started.error().is_unreachable() ? "Unreachable" : *started.error().message, 1);
    }
    print(started->dump());
    return print(vd::to_text(vd::helper_stop_tun()));
  }
  std::fputs("usage: vorla-tun-probe hello | stop | install PROMPT | start-stop CONFIG\n", stderr);
  return 2;
}

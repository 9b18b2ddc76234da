// Test helpers: a test folder with a stand-in tools folder, the stand-in kernel run as a real
// process (testsupport's owner) with its output appended to "mihomo.log" as the launcher does, and
// a loopback origin server. One owner each, not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace httplib {
class Server;
}

namespace vorla::kernel_standin::testing {

using namespace std::chrono_literals;

// A test folder with an empty stand-in tools folder "tools" in it.
class KernelDir : public testsupport::TempDir {
 public:
  KernelDir();
  std::filesystem::path tools() const { return path() / "tools"; }
};

// The parts of a test configuration; ports default to 0, so every run gets free ones.
struct ConfigParts {
  std::string mode = "rule";
  bool tun = false;
  std::string mixed_port = "0";
  std::string controller = "127.0.0.1:0";
  std::string secret = "s3cr3t-standin";
  bool sniffer = true;
  std::vector<std::string> behaviour;  // lines under x-standin, such as "sniffing-off: true"
};

// proxies node-a and node-b, group "节点选择" (select), rules for "localhost" (DIRECT),
// "blocked.test" (REJECT) and everything else through "节点选择".
std::string config_text(const ConfigParts& parts, const KernelDir& dir);

// The simulated routing table in the tools folder: (destination, interface) rows.
void write_empty_tool_state(const KernelDir& dir);
std::vector<std::pair<std::string, std::string>> read_routes(const KernelDir& dir);

struct RunResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
};
// Runs the stand-in with the arguments and waits for it; output to a file in dir.
RunResult run_to_end(const KernelDir& dir, const std::vector<std::string>& args);

class KernelProcess {
 public:
  // Writes config.yaml into dir and starts the kernel with "-d dir -f dir/config.yaml".
  KernelProcess(const KernelDir& dir, const std::string& config);
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  pid_t pid() const { return process_.pid(); }
  std::string log() const;
  std::vector<std::string> log_lines() const;
  // Polls the log until a line holds the text.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  // The port announced on the line that holds the marker, after "127.0.0.1:".
  std::uint16_t port_after(const std::string& marker) const;
  std::uint16_t mixed_port() const { return port_after("Mixed(http+socks) proxy listening at:"); }
  std::uint16_t controller_port() const { return port_after("RESTful API listening at:"); }

  void send_signal(int sig) const { process_.signal(sig); }
  // The exit status once it ended within the limit (-1 for a death by signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }
  bool running() { return process_.running(); }

 private:
  std::filesystem::path log_path_;
  testsupport::TestProcess process_;  // killed and reaped with this object when still running
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};
HttpAnswer controller_call(std::uint16_t port, const std::string& method, const std::string& path,
                           const std::optional<std::string>& authorization,
                           const std::string& body = "");

// httplib server on 127.0.0.1, any free port: "/hello" (200, "hello from the origin"),
// "/generate_204" (204), "/slow" (200 after 2 s), "/big" (200, 100000 bytes).
class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago (bound to 0, then closed).
std::uint16_t free_port();

std::string percent_encode(const std::string& text);

}  // namespace vorla::kernel_standin::testing

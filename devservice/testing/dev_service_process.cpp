#include "dev_service_process.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace vorla::testing {
namespace {

// Reads the first line of the child's stdout, waiting at most `timeout`.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

httplib::Client control_client(std::uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

}  // namespace

std::string devservice_path() { return VORLA_DEVSERVICE_PATH; }

Result<DevServiceProcess, std::string> DevServiceProcess::start(
    const std::vector<std::string>& extra_args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + last_io_error_text());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<std::string> args = {devservice_path(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + last_io_error_text());
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  write_end.reset();
  DevServiceProcess proc(pid, 0);
  const std::string line = read_first_line(read_end.get(), std::chrono::seconds(10));
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    return fail("devservice did not start (first line: \"" + line + "\")");
  }
  const int port = std::atoi(line.c_str() + prefix.size());
  if (port <= 0 || port > 65535) return fail("devservice printed a bad port: " + line);
  proc.port_ = static_cast<std::uint16_t>(port);
  return proc;
}

DevServiceProcess::DevServiceProcess(DevServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

DevServiceProcess& DevServiceProcess::operator=(DevServiceProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
  }
  return *this;
}

DevServiceProcess::~DevServiceProcess() { stop(); }

std::string DevServiceProcess::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServiceProcess::api_base() const { return origin() + "/api/v1"; }

nlohmann::json DevServiceProcess::requests() const {
  auto res = control_client(port_).Get("/__dev/requests");
  if (!res || res->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(res->body, nullptr, false);
}

void DevServiceProcess::clear_requests() const {
  (void)control_client(port_).Delete("/__dev/requests");
}

bool DevServiceProcess::arm_fault(const nlohmann::json& fault) const {
  auto res = control_client(port_).Post("/__dev/faults", fault.dump(), "application/json");
  return res && res->status == 204;
}

void DevServiceProcess::clear_faults() const {
  (void)control_client(port_).Delete("/__dev/faults");
}

void DevServiceProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace vorla::testing

/*
 * Runs the dev service as a child process for tests and controls it over HTTP on the loopback
 * address. Starting it waits for the first output line, which carries the port, and every later
 * call and URL uses that port. The object owns the child: destroying it or assigning over it stops
 * the process.
 */
#include "dev_service_process.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace vorla::testing {
namespace {

// Both timeouts are in seconds; they turn a service that hangs into a failed call instead of a
// test that blocks for good.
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
  // Port 0 lets the system pick a free port, so several services can run side by side.
  std::vector<std::string> args = {devservice_path(), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto started =
      testsupport::TestProcess::start({.argv = args, .out = testsupport::Stream::pipe()});
  if (!started) return fail(std::move(started).error());
  std::string buffer;
  // If no full line comes within ten seconds, the contents of buffer stand in for it and end up in
  // the error message below.
  const std::string line = testsupport::read_line(started->stdout_fd(), buffer,
                                                  std::chrono::seconds(10))
                               .value_or(buffer);
  started->close_stdout();  // the server prints nothing after this line
  const std::string prefix = "listening on 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    return fail("devservice did not start (first line: \"" + line + "\")");
  }
  // atoi gives 0 when no digits follow the prefix, which the range check refuses; the check also
  // keeps the cast to 16 bits lossless.
  const int port = std::atoi(line.c_str() + prefix.size());
  if (port <= 0 || port > 65535) return fail("devservice printed a bad port: " + line);
  return DevServiceProcess(std::move(started).value(), static_cast<std::uint16_t>(port));
}

// The current child is stopped before its handle is replaced. Resetting the source makes its own
// later stop() a no-op, so the moved child keeps running.
DevServiceProcess& DevServiceProcess::operator=(DevServiceProcess&& other) noexcept {
  if (this != &other) {
    stop();
    process_ = std::move(other.process_);
    other.process_.reset();
    port_ = other.port_;
  }
  return *this;
}

DevServiceProcess::~DevServiceProcess() { stop(); }

std::string DevServiceProcess::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServiceProcess::api_base() const { return origin() + "/api/v1"; }

// A failed call or a status other than 200 gives an empty array; a body that is not JSON gives a
// discarded value, not an exception.
nlohmann::json DevServiceProcess::requests() const {
  auto res = control_client(port_).Get("/__dev/requests");
  if (!res || res->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(res->body, nullptr, false);
}

void DevServiceProcess::clear_requests() const {
  (void)control_client(port_).Delete("/__dev/requests");
}

// True only when the service answered 204; a connection failure also counts as false.
bool DevServiceProcess::arm_fault(const nlohmann::json& fault) const {
  auto res = control_client(port_).Post("/__dev/faults", fault.dump(), "application/json");
  return res && res->status == 204;
}

void DevServiceProcess::clear_faults() const {
  (void)control_client(port_).Delete("/__dev/faults");
}

void DevServiceProcess::stop() {
  if (process_) (void)process_->stop(std::chrono::seconds(2));
}

}  // namespace vorla::testing

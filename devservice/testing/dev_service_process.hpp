// DevServiceProcess: runs one devservice process for a test, on 127.0.0.1 and a port the system
// picks, and talks to its "/__dev/" controls. The process is a testsupport::TestProcess, so it
// dies with its owner (SIGTERM on stop or destruction, SIGKILL if it lingers, and the parent-death
// signal if the test itself dies). Move-only; one owner, not thread-safe (the server it starts is).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::testing {

class DevServiceProcess {
 public:
  // Starts the server with extra command-line arguments (e.g. {"--sec-password", "pw"}); the
  // child inherits the environment. Fails with a text when it does not come up within 10 s.
  [[nodiscard]] static Result<DevServiceProcess, std::string> start(
      const std::vector<std::string>& extra_args = {});

  DevServiceProcess(DevServiceProcess&& other) noexcept = default;
  DevServiceProcess& operator=(DevServiceProcess&& other) noexcept;
  DevServiceProcess(const DevServiceProcess&) = delete;
  DevServiceProcess& operator=(const DevServiceProcess&) = delete;
  ~DevServiceProcess();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const;    // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string api_base() const;  // origin() + "/api/v1"

  // The request log (GET /__dev/requests) and its reset.
  [[nodiscard]] nlohmann::json requests() const;
  void clear_requests() const;
  // Arms a fault (POST /__dev/faults), e.g. {{"path", "/user/info"}, {"mode", "reply"}, ...}.
  // Returns false when the server refused it.
  bool arm_fault(const nlohmann::json& fault) const;
  void clear_faults() const;

  // SIGTERM, then SIGKILL after 2 s; waits for the process. Idempotent.
  void stop();

 private:
  DevServiceProcess(testsupport::TestProcess process, std::uint16_t port)
      : process_(std::move(process)), port_(port) {}
  std::optional<testsupport::TestProcess> process_;  // none once moved from
  std::uint16_t port_ = 0;
};

// The path of the devservice executable this library was built with.
[[nodiscard]] std::string devservice_path();

}  // namespace vorla::testing

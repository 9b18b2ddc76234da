// The delay test: one real GET of the given address, sent directly (the stand-in has no real
// nodes to go through), timed from the start of the request to the status line.
// Pure function over its own HTTP handle; any thread, several at once.
#pragma once

#include <cstdint>
#include <string>

namespace vorla::kernel_standin {

enum class DelayStatus { Ok, Timeout, UnexpectedStatus, Failed };

struct DelayOutcome {
  DelayStatus status = DelayStatus::Failed;
  std::uint64_t delay_ms = 0;  // at least 1 when Ok
  long http_status = 0;
  std::string error;
};

// expected: "" (any status), or statuses and ranges such as "204", "200-299", "200/204".
[[nodiscard]] DelayOutcome measure_delay(const std::string& url, int timeout_ms,
                                         const std::string& expected);

// Whether the status is one the expected text allows; false for a text that cannot be read.
[[nodiscard]] bool status_expected(long status, const std::string& expected);

}  // namespace vorla::kernel_standin

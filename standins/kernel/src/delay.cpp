/*
 * Times one direct HTTP GET with libcurl and judges the answer's status against a small pattern
 * text. measure_delay makes its own handle for each call, runs the request to its end on the
 * calling thread and turns the result into one outcome; status_expected then decides whether the
 * status counts. The one thing calls share is libcurl's global setup, which runs once per process.
 */
#include "delay.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>

namespace vorla::kernel_standin {
namespace {

// The body is not needed, only its arrival; a cap keeps a huge answer from being read whole.
size_t discard_body(char*, size_t size, size_t nmemb, void* userdata) {
  // libcurl takes a return value that differs from the bytes offered as a failed write and ends
  // the transfer. Returning 0 once the total passes 1 MiB therefore makes measure_delay report
  // Failed.
  auto* total = static_cast<std::size_t*>(userdata);
  *total += size * nmemb;
  return *total > 1024 * 1024 ? 0 : size * nmemb;
}

// call_once makes concurrent first calls wait until the setup is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Three digits at most, so std::stol can neither overflow nor throw; an empty text, a sign or a
// space is refused.
bool parse_long(const std::string& s, long& out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(s);
  return true;
}

}  // namespace

// Slashes and commas both separate items, and the first match ends the search. With "200/204-206"
// and status 205, the item 200 gives 200 to 200 and fails, then 204 to 206 matches. An open range
// such as "200-" leaves an empty half and is refused.
bool status_expected(long status, const std::string& expected) {
  if (expected.empty()) return true;
  std::stringstream ss(expected);
  for (std::string part; std::getline(ss, part, '/');) {
    std::stringstream inner(part);
    for (std::string item; std::getline(inner, item, ',');) {
      const auto dash = item.find('-');
      long lo = 0;
      long hi = 0;
      if (dash == std::string::npos) {
        if (!parse_long(item, lo)) return false;
        hi = lo;
      } else if (!parse_long(item.substr(0, dash), lo) || !parse_long(item.substr(dash + 1), hi)) {
        return false;
      }
      if (status >= lo && status <= hi) return true;
    }
  }
  return false;
}

DelayOutcome measure_delay(const std::string& url, int timeout_ms, const std::string& expected) {
  global_init_once();
  DelayOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    out.error = "cannot build an HTTP handle";
    return out;
  }
  std::size_t received = 0;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Direct: never through a proxy from the environment, which may be this kernel itself.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // Keeps libcurl from using signals for its timeouts, which would not suit several threads
  // measuring at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed: its own status is judged and its own arrival timed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    out.status = rc == CURLE_OPERATION_TIMEDOUT ? DelayStatus::Timeout : DelayStatus::Failed;
    out.error = curl_easy_strerror(rc);
    return out;
  }
  double to_status = 0;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &to_status);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.http_status);
  if (!status_expected(out.http_status, expected)) {
    out.status = DelayStatus::UnexpectedStatus;
    out.error = "status " + std::to_string(out.http_status);
    return out;
  }
  // Seconds become milliseconds rounded to nearest: 0.0127 s gives 13.2, cut to 13.
  auto ms = static_cast<std::uint64_t>(to_status * 1000.0 + 0.5);
  // Without a usable time from libcurl, the clock around the whole transfer stands in.
  if (to_status <= 0) {
    ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  }
  // A loopback answer can come in under a millisecond; 0 would read as a failed test.
  out.delay_ms = ms == 0 ? 1 : ms;
  out.status = DelayStatus::Ok;
  return out;
}

}  // namespace vorla::kernel_standin

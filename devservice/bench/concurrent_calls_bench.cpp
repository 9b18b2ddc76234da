// Many API calls at once through one dev service process, against single calls. A benchmark, not
// a test: run it by hand (`<build>/bin/vorla-bench-devservice-burst [CALLS] [ROUNDS]`).
//
// Each call opens its own connection, as the client's requests do (one curl handle per request),
// so a listen queue that overflows shows up as a connection re-sent after the kernel's SYN retry
// (about one second).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dev_service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One plan-list call on a fresh connection; its time in ms, or a negative number on failure.
double one_call(std::uint16_t port, const std::string& auth) {
  const auto start = Clock::now();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  auto res = client.Get("/api/v1/user/plan/fetch", {{"Authorization", auth}});
  if (!res || res->status != 200) return -1;
  return ms_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [CALLS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  auto dev = vorla::testing::DevServiceProcess::start();
  if (!dev) {
    std::fprintf(stderr, "%s\n", dev.error().c_str());
    return 1;
  }
  const std::uint16_t port = dev->port();
  httplib::Client control("127.0.0.1", port);
  auto signed_in =
      control.Post("/__dev/session", R"({"email":"demo@vorlanix.test"})", "application/json");
  if (!signed_in || signed_in->status != 200) {
    std::fprintf(stderr, "sign-in control failed\n");
    return 1;
  }
  const std::string auth =
      nlohmann::json::parse(signed_in->body, nullptr, false).value("auth_data", "");

  std::vector<double> singles;
  for (int i = 0; i < 21; ++i) singles.push_back(one_call(port, auth));
  if (*std::min_element(singles.begin(), singles.end()) < 0) {
    std::fprintf(stderr, "a single call failed\n");
    return 1;
  }
  std::printf("one call after another: median %.2f ms, slowest %.2f ms (21 calls)\n",
              median(singles), *std::max_element(singles.begin(), singles.end()));

  // A burst of `n` calls released together; the time from the release until the last answer.
  int failures = 0;
  auto burst = [&](int n, double* slowest) {
    std::vector<double> took(static_cast<std::size_t>(n));
    std::latch go(n + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        took[static_cast<std::size_t>(i)] = one_call(port, auth);
      });
    }
    const auto start = Clock::now();
    go.arrive_and_wait();
    threads.clear();  // joins
    const double wall = ms_since(start);
    failures +=
        static_cast<int>(std::count_if(took.begin(), took.end(), [](double t) { return t < 0; }));
    *slowest = *std::max_element(took.begin(), took.end());
    return wall;
  };

  // The same machinery with one call: what "a single call" costs measured this way (thread start
  // and join included).
  std::vector<double> lone;
  for (int round = 0; round < rounds; ++round) {
    double slowest = 0;
    lone.push_back(burst(1, &slowest));
  }
  std::printf("one call released alone: median %.2f ms over %d rounds\n", median(lone), rounds);

  std::vector<double> walls;
  for (int round = 1; round <= rounds; ++round) {
    double slowest = 0;
    walls.push_back(burst(calls, &slowest));
    std::printf("round %d: %d calls at once, all answered after %.2f ms (slowest call %.2f ms)\n",
                round, calls, walls.back(), slowest);
  }
  std::printf(
      "%d calls at once: median %.2f ms, slowest round %.2f ms = %.1f x one call released "
      "alone; %d failed\n",
      calls, median(walls), *std::max_element(walls.begin(), walls.end()),
      *std::max_element(walls.begin(), walls.end()) / median(lone), failures);
  return failures == 0 ? 0 : 1;
}

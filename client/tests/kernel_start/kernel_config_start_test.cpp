// The built configuration is one the kernel starts from: each subscription goes through
// write_kernel_config and write_config_file, then the stand-in kernel runs from the file with
// "-d <kernel folder> -f config.yaml" until its controller answers "/version" behind the secret.
// The configuration's mixed port is the fixed 7899, so this suite holds the fixed-ports lock; the
// controller gets a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>

#include "../subscription_text.hpp"
#include "base/unique_fd.hpp"
#include "client/http.hpp"
#include "client/kernel_config.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::kernel_config {
namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::read_file;
using testsupport::Stream;
using testsupport::TempDir;
using testsupport::TestProcess;

const std::string kKernel = std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin";

std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Polls "/version" until it answers 200, the kernel ends or 15 s pass.
std::optional<RawResponse> wait_for_version(TestProcess& kernel, const KernelConfig& config) {
  ClientResult<HttpClient> client = build_http_client(std::nullopt, HttpLimits{2000ms, 0, 1 << 16});
  if (!client) return std::nullopt;
  const std::string url = "http://" + config.controller + "/version";
  std::optional<RawResponse> answer;
  (void)testsupport::eventually(
      [&] {
        ClientResult<RawResponse> r = get_json_plain(*client, url, "Bearer " + config.secret);
        if (r && r->status == 200) answer = *r;
        return answer.has_value() || !kernel.running();
      },
      15s, 50ms);
  return answer;
}

std::string fixture(const std::string& name) {
  return read_file(std::string(VORLA_SOURCE_DIR) + "/client/tests/data/kernel_config/" + name);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(KernelConfigStart, TheKernelStartsFromEveryBuiltConfiguration) {
  struct Row {
    const char* name;
    std::string subscription;
    std::string mode;
    std::optional<std::string> node;
  };
  const Row rows[] = {
      {"tricky scalars", fixture("tricky_scalars.yaml"), "rule", "0x1F"},
      {"chinese names", fixture("chinese_groups.yaml"), "global", std::nullopt},
      {"chinese names in tun mode", fixture("chinese_groups.yaml"), "tun", "🇭🇰 香港 01"},
      {"anchors", fixture("anchors.yaml"), "rule", "JP 01"},
      {"merge keys", fixture("merge_keys.yaml"), "global", "M 01"},
      {"own settings", fixture("own_settings.yaml"), "rule", std::nullopt},
      {"10k nodes", fixtures::big_subscription(10000), "rule", fixtures::big_subscription_node(42)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::filesystem::path data = dir / "data folder";
    // The simulated TUN routes go to a tools folder of this test, not the build's.
    const std::filesystem::path tools = dir / "tools";
    std::filesystem::create_directories(tools);
    const std::string subscription =
        row.subscription + "\nx-standin:\n  tools-dir: " + quoted(tools.string()) + "\n";

    Result<KernelConfig, std::string> built =
        write_kernel_config(subscription, row.mode, row.node, "k-secret 123",
                            "127.0.0.1:" + std::to_string(free_port()));
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(write_config_file(data, built->text));

    const std::filesystem::path kernel_dir = data / "kernel";
    const std::filesystem::path log = kernel_dir / "mihomo.log";
    ProcessOptions options;
    options.argv = {kKernel, "-d", kernel_dir.string(), "-f",
                    (kernel_dir / "config.yaml").string()};
    options.out = Stream::append(log);
    options.err = Stream::same_as_stdout();
    Result<TestProcess, std::string> kernel = TestProcess::start(options);
    ASSERT_TRUE(kernel) << kernel.error();
    std::optional<RawResponse> version = wait_for_version(*kernel, *built);
    ASSERT_TRUE(version) << read_file(log);
    EXPECT_NE(version->body.find("\"version\""), std::string::npos) << version->body;
    EXPECT_EQ(kernel->stop(5s), 0) << read_file(log);
  }
}

}  // namespace
}  // namespace vorla::kernel_config

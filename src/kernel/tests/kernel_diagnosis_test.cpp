// The failure diagnosis over log texts and files: TUN failures and their hint, mixed-port
// failures against a port that is really taken or free, the excerpt without credentials, the log
// tail from an offset, and what "elevate.log" says.
#include "desktop/kernel/kernel_diagnosis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/unique_fd.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;

// A loopback port of this test: bound at once, listening only when asked.
class LoopbackPort {
 public:
  // Binding reserves the port for this object while connections to it are still refused; CLOEXEC
  // keeps the socket out of programs the tests start.
  LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the 0 given to bind with the port the system chose, in network byte
    // order.
    port_ = ntohs(a.sin_port);
  }
  // Separate from the constructor, so that one port can be examined both before and after it
  // listens.
  void listen() { ::listen(fd_.get(), 8); }
  void close() { fd_.reset(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The reason ends at the quote that closes msg, and the expected text below carries it without
// that quote.
const std::string kStandinTunError =
    R"(time="2025-01-01T00:00:00.000Z" level=error msg="Start TUN listening error: operation not permitted")";
const std::string kTunUp =
    R"(time="2025-01-01T00:00:01.000Z" level=info msg="[TUN] Tun adapter listening at: utun198(198.18.0.1/30),[]")";

TEST(Diagnosis, TunFailure) {
  // The order of the lines decides: a success after the error clears it, while an error after a
  // success stands. The reason is whatever follows the marker once spaces and quotes are trimmed,
  // so a pair of quotes with nothing between them counts as no reason given. The hint about
  // administrator rights appears for the reasons that speak of denied permission, and not for
  // "device busy".
  struct Row {
    const char* name;
    std::string log;
    std::optional<std::string> text;
  } rows[] = {
      {"permission reason in quotes", "a\n" + kStandinTunError + "\n",
       "TUN 没有起来。需要管理员权限。operation not permitted内核已停止，网络未改动。"},
      {"a success line after the error", kStandinTunError + "\n" + kTunUp, std::nullopt},
      {"the last error after a success", kTunUp + "\r\nStart TUN listening error: 设备被拒绝\r\n",
       "TUN 没有起来。需要管理员权限。设备被拒绝内核已停止，网络未改动。"},
      {"nothing after the marker", "Start TUN listening error:  \"\" ",
       "TUN 没有起来。内核没有说明原因。内核已停止，网络未改动。"},
      {"another reason, no hint", "Start TUN listening error: device busy",
       "TUN 没有起来。device busy内核已停止，网络未改动。"},
      {"Access is denied in any case", "Start TUN listening error: ACCESS IS DENIED.",
       "TUN 没有起来。需要管理员权限。ACCESS IS DENIED.内核已停止，网络未改动。"},
      {"no error line", kTunUp, std::nullopt},
      {"empty log", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(diagnose_tun_failure(row.log), row.text);
    // Listening is more than the absence of a failure: the empty log has no failure to report, yet
    // nothing is listening either.
    EXPECT_EQ(tun_listening(row.log),
              !row.text && row.log.find("[TUN] Tun adapter") != std::string::npos);
  }
}

TEST(Diagnosis, MixedPortFailureAgainstARealPort) {
  TempDir dir;
  // A tools folder of this test's own; its paths are handed to the diagnosis, which needs them to
  // ask whether a port is in use now.
  auto own = testsupport::StandinTools::make(dir / "tools");
  ASSERT_TRUE(own) << own.error();
  const ToolPaths tools = ToolPaths::in_folder(own->path());
  LoopbackPort held;
  held.listen();
  LoopbackPort idle;  // bound, not listening: free in the socket table
  const std::uint16_t p = held.port();
  const std::uint16_t q = idle.port();
  // The port is a parameter so that a row can put one port in the log and ask about another.
  const auto bind_error = [](std::uint16_t port, const std::string& why) {
    return "time=\"x\" level=error msg=\"Start Mixed(http+socks) server error: listen tcp "
           "127.0.0.1:" +
           std::to_string(port) + ": bind: " + why + "\"";
  };
  // Only the "already in use" reason is weighed against the real port. q is free, so that reason
  // gives no text for q, while "permission denied" on the same free port is still reported. For p,
  // which is listening, the conflict stands unless the log later announces the port.
  struct Row {
    const char* name;
    std::string log;
    std::uint16_t port;
    std::optional<std::string> text;
  } rows[] = {
      {"taken and still taken", bind_error(p, "address already in use"), p,
       "127.0.0.1:" + std::to_string(p) + " 已被占用，内核没有绑上。内核已停止。"},
      {"taken, but free now: the conflict is over", bind_error(q, "Address Already In Use"), q,
       std::nullopt},
      {"another failure", bind_error(q, "permission denied"), q,
       "混合端口 127.0.0.1:" + std::to_string(q) + " 没有监听。内核已停止。"},
      {"an error for another port", bind_error(p, "address already in use"), q, std::nullopt},
      {"announced after all",
       bind_error(p, "address already in use") +
           "\nMixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(p),
       p, std::nullopt},
      {"no error line", "Mixed(http+socks) proxy listening at: 127.0.0.1:1", p, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(diagnose_mixed_port_failure(row.log, row.port, tools), row.text);
  }
}

TEST(Diagnosis, MixedPortAnnouncedAndReady) {
  LoopbackPort port;
  const std::string p = std::to_string(port.port());
  // The quote after the port ends the digits, which is what lets the number count as complete.
  const std::string line = "msg=\"Mixed(http+socks) proxy listening at: 127.0.0.1:" + p + "\"";
  // The announcement may stand anywhere in a log of several lines.
  EXPECT_TRUE(mixed_port_announced("x\n" + line + "\ny", port.port()));
  // The port's digits must end there: a line for port 78990 does not announce 7899.
  EXPECT_FALSE(mixed_port_announced("Mixed(http+socks) proxy listening at: 127.0.0.1:78990", 7899));
  EXPECT_FALSE(mixed_port_announced("127.0.0.1:" + p, port.port()));  // no marker
  EXPECT_FALSE(mixed_port_ready(port.port(), line));                  // not listening yet
  // The log line stays the same; only the socket changes, so the next check turns true because of
  // the listening alone.
  port.listen();
  EXPECT_TRUE(mixed_port_ready(port.port(), line));
  // A listening port without the announcement is not enough, since another program could be the
  // one holding it.
  EXPECT_FALSE(mixed_port_ready(port.port(), "nothing announced"));
}

TEST(Diagnosis, LogExcerpt) {
  // Each of these characters takes three bytes in UTF-8. The limit counts characters: 180 of them
  // are 540 bytes, so a cut by bytes would give a different text.
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "核";
    return s;
  }();
  std::string chinese180;
  for (int i = 0; i < 180; ++i) chinese180 += "核";
  struct Row {
    const char* name;
    std::string log;
    // A found line comes with one space in front, so it can be appended to a sentence; with no
    // usable line the excerpt is empty and the space is left out too. The search goes back from
    // the end past blank lines and lines that name a credential, in upper or lower case.
    std::string excerpt;
  } rows[] = {
      {"last line", "first\nlast line\n", " last line"},
      {"blank lines at the end are skipped", "the one\r\n \t\r\n\r\n", " the one"},
      {"credentials are skipped", "kept\nsecret: abc\nuuid=1\nPassWord x\n", " kept"},
      {"the line as it stands", "  padded line  ", "   padded line  "},
      {"300 Chinese characters are cut to 180", chinese300, " " + chinese180},
      {"empty", "", ""},
      {"only credentials", "secret\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(log_excerpt(row.log), row.excerpt);
  }
}

TEST(Diagnosis, LogTailAndElevateLog) {
  TempDir dir;
  const fs::path log = dir / "mihomo.log";
  EXPECT_EQ(read_log_tail(log, 0), "");  // missing
  // "old line" and its newline are 9 bytes, so offset 9 starts exactly at "new". The byte 0xFF is
  // not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
  write_file(log, "old line\nnew \xff line\n");
  EXPECT_EQ(read_log_tail(log, 9), "new \xEF\xBF\xBD line\n");
  // An offset beyond the 20 bytes of the file means the log was started afresh, so it is read from
  // the beginning.
  EXPECT_EQ(read_log_tail(log, 1000), "old line\nnew \xEF\xBF\xBD line\n");  // the log was cut

  const fs::path elevate = kernel_paths(dir.path()).elevate_log;
  struct Row {
    const char* name;
    // A missing file and a blank one lead to the same answer, built from the kernel log. Otherwise
    // the first line that is not blank gives the reason, trimmed, unless it tells of a cancel.
    std::optional<std::string> elevate;  // none: no file
    std::string text;
  } rows[] = {
      {"no elevate.log", std::nullopt, "内核启动失败。 last words"},
      {"blank elevate.log", " \n", "内核启动失败。 last words"},
      {"the user cancelled", "0:42: execution error: User canceled. (-128)\n",
       "没有获得管理员权限，TUN 未启用。网络未改动。"},
      {"another failure", "\n  first reason  \nsecond\n",
       "TUN 提权失败。first reason 网络未改动。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the previous row wrote; it does not throw when there is no file.
    fs::remove(elevate);
    if (row.elevate) write_file(elevate, *row.elevate);
    // The log ends in a credential line, so the excerpt has to step back to "last words".
    EXPECT_EQ(read_elevate_log(dir.path(), "x\nlast words\nsecret=1\n"), row.text);
  }
}

}  // namespace
}  // namespace vorla::desktop

/*
 * Exercises the helper's wire format in two layers: frames with a four-byte length in front, then
 * the JSON requests and replies they carry. The frame tests use a connected socket pair, with one
 * end driven by the test or a thread and the other given to read_frame or write_frame. The parse,
 * reply and text tests need no socket and call the functions directly. Timing matters in the
 * deadline test, where a slow writer runs beside the reader.
 */
#include "tunhelper/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/unique_fd.hpp"

namespace vorla::tunhelper::protocol {
namespace {

using namespace std::chrono_literals;

// Owns both ends, so they close when the test leaves its scope. Resetting one end early is how a
// test makes the peer disappear.
struct Pair {
  UniqueFd a, b;
};
Pair socket_pair() {
  int fds[2];
  // EXPECT is used because the fatal ASSERT macros only work in functions that return void.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Most significant byte first. For 262144, which is 0x00040000, the bytes are 00 04 00 00. The
// braces build the string from four characters, so the zero bytes are kept.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Writes bytes from another thread (large frames exceed the socket buffer), then closes.
void feed(UniqueFd fd, std::string bytes, bool close_after = true) {
  // The thread owns the socket and the bytes, since it is detached and may outlive the caller's
  // variables. The socket closes when the thread is done, and that close is what the reader sees
  // as the end of a short frame.
  std::thread([fd = std::move(fd), bytes = std::move(bytes), close_after]() mutable {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a reader that
      // has already given up into an error return; a SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!close_after) std::this_thread::sleep_for(500ms);
  }).detach();
}

TEST(HelperProtocolFrames, ReadsFramesUpToTheLimit) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> payload_size;  // none: the read fails
    std::optional<FrameError> error;
  };
  // The limit is 262144 bytes of payload, header not counted. The huge length row sends no payload
  // at all and still expects TooLong, so the length must be judged from the header before any
  // payload is awaited. The short header row gives its length of 2 explicitly, because a plain
  // literal would end at its first zero byte.
  const Row rows[] = {
      {"empty frame", header(0), 0, std::nullopt},
      {"limit", header(262144) + std::string(262144, 'x'), 262144, std::nullopt},
      {"one past the limit", header(262145) + std::string(262145, 'x'), std::nullopt,
       FrameError::TooLong},
      {"huge length", header(0xFFFFFFFF), std::nullopt, FrameError::TooLong},
      {"short header", std::string("\0\0", 2), std::nullopt, FrameError::Closed},
      {"short payload", header(10) + "abc", std::nullopt, FrameError::Closed},
      {"nothing", "", std::nullopt, FrameError::Closed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = socket_pair();
    feed(std::move(p.b), row.bytes);
    // Far longer than any row needs, so a failing row fails because of the closed socket or the
    // length, not the clock.
    auto got = read_frame(p.a.get(), 5s);
    ASSERT_EQ(got.ok(), row.payload_size.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *row.payload_size);
    } else {
      EXPECT_EQ(got.error(), *row.error);
    }
  }
}

TEST(HelperProtocolFrames, DeadlineCoversTheWholeFrame) {
  auto p = socket_pair();
  // A client that trickles a byte at a time still meets one deadline for the whole frame.
  std::thread writer([fd = p.b.get()] {
    const std::string h = header(16);
    if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != 4) return;
    // Sixteen bytes at 50 ms each take about 800 ms, against a deadline of 300 ms. Each single gap
    // is well below 300 ms, so a deadline that restarted with every read would let the frame
    // through.
    for (int i = 0; i < 16; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto got = read_frame(p.a.get(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  // The writer uses the raw descriptor of a socket the pair owns, so it has to finish before the
  // pair is destroyed.
  writer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), FrameError::TimedOut);
  EXPECT_LT(took, 2s);
}

TEST(HelperProtocolFrames, EncodesBigEndianAndRefusesOversizedPayloads) {
  auto f = encode_frame("abc");
  ASSERT_TRUE(f.ok());
  // The explicit length of 7 keeps the leading zero bytes, which would otherwise end the string at
  // once.
  EXPECT_EQ(*f, std::string("\0\0\0\3abc", 7));
  EXPECT_TRUE(encode_frame(std::string(262144, 'a')).ok());
  EXPECT_FALSE(encode_frame(std::string(262145, 'a')).ok());
  auto p = socket_pair();
  EXPECT_FALSE(write_frame(p.a.get(), std::string(262145, 'a')).ok());
  // Closing this end lets the read below return 0 at once instead of blocking. Had part of the
  // oversized frame been sent, the read would return that byte first.
  p.a.reset();
  char c;
  EXPECT_EQ(::read(p.b.get(), &c, 1), 0);  // nothing was written
}

TEST(HelperProtocolFrames, WriteToAGonePeerFailsWithoutSignal) {
  auto p = socket_pair();
  p.b.reset();
  EXPECT_FALSE(write_frame(p.a.get(), "{}").ok());
}

TEST(HelperProtocolParse, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<ParseFailure> failure;
    // Position of the command in the request variant, compared through index(). Reordering the
    // variant's types breaks these rows.
    std::size_t variant = 0;
  };
  // The version is checked before the command, so valid JSON that is not an object gives MissingV
  // rather than BadRequest. The version must be an integer that fits 32 bits: 4294967295 passes,
  // 4294967296 does not, and 1.0 is refused because it is a floating-point number. Whether a
  // version is supported is not decided here, as the largest one parses.
  const Row rows[] = {
      {"empty", "", ParseFailure::BadRequest},
      {"bad json", "{\"v\":1,", ParseFailure::BadRequest},
      {"trailing text", "{\"v\":1,\"cmd\":\"Hello\"} x", ParseFailure::BadRequest},
      // The JSON reader takes a NUL for the end of its input; whatever follows must not vanish.
      {"NUL then a second request",
       std::string("{\"v\":1,\"cmd\":\"Hello\"}") + '\0' + "{\"v\":1,\"cmd\":\"Uninstall\"}",
       ParseFailure::BadRequest},
      {"trailing NUL", std::string("{\"v\":1,\"cmd\":\"Hello\"}") + '\0', ParseFailure::BadRequest},
      {"NUL in white space", std::string("{\"v\":1,\"cmd\":\"Hello\"} ") + '\0' + " ",
       ParseFailure::BadRequest},
      {"leading NUL", std::string(1, '\0') + "{\"v\":1,\"cmd\":\"Hello\"}",
       ParseFailure::BadRequest},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\":1,\"cmd\":\"Hello\"}", ParseFailure::BadRequest},
      {"surrounding white space", " \n{\"v\":1,\"cmd\":\"Hello\"}\t ", std::nullopt, 0},
      {"array", "[1]", ParseFailure::MissingV},
      {"number", "1", ParseFailure::MissingV},
      {"no v", "{\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v as text", "{\"v\":\"1\",\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v as 1.0", "{\"v\":1.0,\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v as 1e0", "{\"v\":1e0,\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v negative", "{\"v\":-1,\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v too large", "{\"v\":4294967296,\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v null", "{\"v\":null,\"cmd\":\"Hello\"}", ParseFailure::MissingV},
      {"v max", "{\"v\":4294967295,\"cmd\":\"Hello\"}", std::nullopt, 0},
      {"no cmd", "{\"v\":1}", ParseFailure::BadRequest},
      {"cmd number", "{\"v\":1,\"cmd\":5}", ParseFailure::BadRequest},
      {"lower-case cmd", "{\"v\":1,\"cmd\":\"hello\"}", ParseFailure::UnknownCommand},
      {"unknown cmd", "{\"v\":1,\"cmd\":\"Reboot\"}", ParseFailure::UnknownCommand},
      {"deep nesting",
       "{\"v\":1,\"cmd\":\"Hello\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
       ParseFailure::BadRequest},
      {"Hello", "{\"v\":1,\"cmd\":\"Hello\"}", std::nullopt, 0},
      {"Version", "{\"v\":1,\"cmd\":\"Version\"}", std::nullopt, 1},
      {"StartTun", "{\"v\":1,\"cmd\":\"StartTun\"}", std::nullopt, 2},
      {"StopTun", "{\"v\":1,\"cmd\":\"StopTun\"}", std::nullopt, 3},
      {"Status", "{\"v\":1,\"cmd\":\"Status\"}", std::nullopt, 4},
      {"Uninstall", "{\"v\":1,\"cmd\":\"Uninstall\"}", std::nullopt, 5},
      {"Upgrade", "{\"v\":1,\"cmd\":\"Upgrade\"}", std::nullopt, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_request(row.text);
    ASSERT_EQ(got.ok(), !row.failure.has_value());
    if (got) {
      EXPECT_EQ(got->index(), row.variant);
    } else {
      EXPECT_EQ(got.error(), *row.failure);
    }
  }
}

TEST(HelperProtocolParse, CommandFields) {
  auto start = parse_request(
      R"({"v":2,"cmd":"StartTun","config_path":"/a/config.yaml","argv":[1,"x"],"bin":7,"script":"s"})");
  ASSERT_TRUE(start.ok());
  const auto& s = std::get<StartTun>(*start);
  EXPECT_EQ(s.v, 2u);
  EXPECT_EQ(s.config_path, "/a/config.yaml");
  // Elements that are not strings are dropped, so [1,"x"] leaves just "x". A bin of the wrong type
  // likewise counts as not sent.
  EXPECT_EQ(s.argv, std::vector<std::string>{"x"});
  EXPECT_FALSE(s.bin.has_value());
  EXPECT_EQ(s.script, "s");

  auto null_argv = parse_request(R"({"v":1,"cmd":"StartTun","argv":null})");
  EXPECT_FALSE(std::get<StartTun>(*null_argv).argv.has_value());
  EXPECT_EQ(std::get<StartTun>(*null_argv).config_path, "");
  // A list with no usable element stays present but empty, unlike null, which leaves argv absent.
  auto empty_argv = parse_request(R"({"v":1,"cmd":"StartTun","argv":[true]})");
  EXPECT_EQ(std::get<StartTun>(*empty_argv).argv, std::vector<std::string>{});

  // Zero is kept as a real value, while a text or a negative number leaves pid absent, so the two
  // cases stay distinguishable.
  EXPECT_EQ(std::get<StopTun>(*parse_request(R"({"v":1,"cmd":"StopTun","pid":0})")).pid, 0u);
  EXPECT_FALSE(std::get<StopTun>(*parse_request(R"({"v":1,"cmd":"StopTun","pid":"12"})")).pid);
  EXPECT_FALSE(std::get<StopTun>(*parse_request(R"({"v":1,"cmd":"StopTun","pid":-3})")).pid);
  EXPECT_EQ(std::get<Upgrade>(*parse_request(R"({"v":1,"cmd":"Upgrade","helper_path":"/x"})"))
                .helper_path,
            "/x");
}

TEST(HelperProtocolReply, CompactSortedTenKeys) {
  Response ok;
  ok.ok = true;
  // Compares the exact text, so the key order, the absence of spaces and the default values are
  // all fixed here. A new field or version changes this line.
  EXPECT_EQ(
      ok.to_text(),
      R"({"code":"","device":"utun198","error":"","exit_after":false,"helper_version":"0.1.2","ok":true,"pid":0,"running":false,"upgrade_required":false,"v":1})");
  struct Row {
    ParseFailure failure;
    const char* code;
    const char* error;
  };
  for (const Row& row : {Row{ParseFailure::MissingV, "version", "missing v"},
                         Row{ParseFailure::BadRequest, "protocol", "bad request"},
                         Row{ParseFailure::UnknownCommand, "command", "unknown command"}}) {
    SCOPED_TRACE(row.code);
    auto r = Response::parse_failure(row.failure);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.error, row.error);
    EXPECT_FALSE(r.upgrade_required);
  }
  // The flag follows from the code "upgrade"; the caller does not set it separately.
  EXPECT_TRUE(Response::error_reply("upgrade", "protocol mismatch").upgrade_required);
}

// Invalid input becomes an empty text, which parse_request then answers with BadRequest, so bad
// bytes need no error path of their own.
TEST(HelperProtocolText, InvalidUtf8PayloadBecomesEmpty) {
  EXPECT_EQ(payload_text("{\"v\":1}"), "{\"v\":1}");
  EXPECT_EQ(payload_text("\xff{}"), "");
  // The two bytes would decode to 0x2F, a slash, which has to be written as one byte.
  EXPECT_EQ(payload_text("\xc0\xaf"), "");      // overlong
  EXPECT_EQ(payload_text("\xed\xa0\x80"), "");  // surrogate
  EXPECT_EQ(payload_text("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

}  // namespace
}  // namespace vorla::tunhelper::protocol

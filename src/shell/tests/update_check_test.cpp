// The update check against a local manifest server: one table over manifests, statuses and the
// page's versions, plus the version parser's own table.
#include "desktop/shell/update_check.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "client/http.hpp"

namespace vorla::desktop {
namespace {

// Handed to each check as the built-in download page, and so expected wherever a manifest offers
// no usable address.
constexpr std::string_view kPage = "https://www.site.test/download/";

// The parser looks for three numbers joined by dots anywhere in the text and ignores what
// surrounds them. In "1..2.3.4" the start at 1 fails on the second dot, so the search moves on and
// finds 2.3.4. In "1.2." no digit follows the last dot, so there is no version.
TEST(ParseDottedVersion, FirstTripleWins) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<DottedVersion> want;
  };
  // The largest 64-bit value is 18446744073709551615. The twenty nines in the table exceed it and
  // are clamped to it instead of wrapping round.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Row rows[] = {
      {"v prefix", "v0.2.1", DottedVersion{0, 2, 1}},
      {"suffix", "1.10.0-beta", DottedVersion{1, 10, 0}},
      {"two parts", "2.5", std::nullopt},
      {"trailing dot", "1.2.", std::nullopt},
      {"inside text", "release 3.0.7 (build 9)", DottedVersion{3, 0, 7}},
      {"saturates", "99999999999999999999.1.2", DottedVersion{kMax, 1, 2}},
      {"later start position", "1..2.3.4", DottedVersion{2, 3, 4}},
      {"short", "1.2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_dotted_version(row.text);
    // Presence is compared first, so both optionals hold a value when they are dereferenced below.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    }
  }
}

// A loopback HTTP server that answers each registered manifest under its own number. Call add for
// an address before requesting it. The handler runs on the server's threads, so the recorded
// headers are guarded by mu_, while rows_ has no lock and must not grow while a request is being
// served.
class ManifestServer {
 public:
  ManifestServer() {
    server_.Get(R"(/(\d+)/client-update.json)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  {
                    std::scoped_lock l(mu_);
                    user_agent_ = req.get_header_value("User-Agent");
                    accept_ = req.get_header_value("Accept");
                  }
                  // The number in the path is the index into rows_; at() throws for one that was
                  // never added.
                  const auto& row = rows_.at(std::stoul(req.matches[1]));
                  res.status = row.first;
                  res.set_content(row.second, "application/json");
                });
    // Binding comes before the thread starts, so the port the system picked is known by the time
    // add builds an address.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread of its own. The constructor then waits until the server
    // runs, so that neither a request nor the destructor's stop can come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ManifestServer() {
    // Stopping makes the listening call return; joining without it would wait for ever.
    server_.stop();
    thread_.join();
  }
  // Registers a manifest and returns its address.
  std::string add(int status, std::string body) {
    rows_.emplace_back(status, std::move(body));
    // The row just added has the index size minus one, so the first address ends in
    // /0/client-update.json.
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(rows_.size() - 1) +
           "/client-update.json";
  }
  int port() const { return port_; }
  std::pair<std::string, std::string> last_headers() {
    std::scoped_lock l(mu_);
    return {user_agent_, accept_};
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::string user_agent_, accept_;
  std::vector<std::pair<int, std::string>> rows_;  // filled before any request for it
  int port_ = 0;
  std::thread thread_;
};

// A check that learns nothing still answers ok with an empty message; only an empty latest and
// newer set to false show it. That holds for error statuses, bad JSON, an oversized body and a
// current version that does not parse.
TEST(CheckAppUpdate, TableOverManifestsStatusesAndVersions) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    const char* current;
    const char* want_current;
    const char* want_latest;
    bool want_newer;
    const char* want_url;  // nullptr: the built-in download page
  };
  // "latest" is read only when "version" is missing: a numeric version is not replaced by it. The
  // result is rebuilt from the parsed numbers with a "v" in front, so "0.3.0" becomes "v0.3.0".
  // For the address, downloads.macos comes first, then download_url, then the built-in page, and
  // each must be an http or https text. The oversized manifest consists of leading blanks, which
  // are otherwise allowed, so only its length can make it fail.
  const Row rows[] = {
      {"newer", 200, R"({"version":"0.3.0"})", "v0.2.1", "v0.2.1", "v0.3.0", true, nullptr},
      {"same", 200, R"({"version":"v0.2.1"})", "v0.2.1", "v0.2.1", "v0.2.1", false, nullptr},
      {"older", 200, R"({"version":"0.1.9"})", "v0.2.1", "v0.2.1", "v0.1.9", false, nullptr},
      {"latest without version", 200, R"({"latest":"1.0.0"})", "v0.2.1", "v0.2.1", "v1.0.0", true,
       nullptr},
      {"non-text version not replaced", 200, R"({"version":3,"latest":"1.0.0"})", "v0.2.1",
       "v0.2.1", "", false, nullptr},
      {"two-part version", 200, R"({"version":"0.3"})", "v0.2.1", "v0.2.1", "", false, nullptr},
      {"macos address trimmed", 200,
       R"({"version":"0.3.0","downloads":{"macos":"  https://dl.test/mac.dmg  "}})", "v0.2.1",
       "v0.2.1", "v0.3.0", true, "https://dl.test/mac.dmg"},
      {"ftp macos falls back to download_url", 200,
       R"({"version":"0.3.0","downloads":{"macos":"ftp://x"},"download_url":"http://dl.test/"})",
       "v0.2.1", "v0.2.1", "v0.3.0", true, "http://dl.test/"},
      {"macos object ignored", 200,
       R"({"version":"0.3.0","downloads":{"macos":{"download_url":"https://in.test/"}}})", "v0.2.1",
       "v0.2.1", "v0.3.0", true, nullptr},
      {"downloads not an object", 200,
       R"({"version":"0.3.0","downloads":[1],"download_url":"https://g.test/"})", "v0.2.1",
       "v0.2.1", "v0.3.0", true, "https://g.test/"},
      {"current trimmed", 200, R"({"version":"0.3.0"})", " v0.2.1 ", "v0.2.1", "v0.3.0", true,
       nullptr},
      {"unparsable current", 200, R"({"version":"0.3.0"})", "dev", "dev", "", false, nullptr},
      {"status 404", 404, R"({"version":"0.3.0"})", "v0.2.1", "v0.2.1", "", false, nullptr},
      {"status 500", 500, R"({"version":"0.3.0"})", "v0.2.1", "v0.2.1", "", false, nullptr},
      {"not json", 200, "<html>", "v0.2.1", "v0.2.1", "", false, nullptr},
      {"text after the object", 200, R"({"version":"0.3.0"} x)", "v0.2.1", "v0.2.1", "", false,
       nullptr},
      {"white space around", 200, " \r\n\t{\"version\":\"0.3.0\"}\n ", "v0.2.1", "v0.2.1", "v0.3.0",
       true, nullptr},
      {"not an object", 200, R"(["0.3.0"])", "v0.2.1", "v0.2.1", "", false, nullptr},
      {"byte-order mark is not white space", 200, "\xEF\xBB\xBF{\"version\":\"0.3.0\"}", "v0.2.1",
       "v0.2.1", "", false, nullptr},
      {"saturated major", 200, R"({"version":"99999999999999999999.0.0"})", "v0.2.1", "v0.2.1",
       "v18446744073709551615.0.0", true, nullptr},
      {"a key given twice keeps its last value", 200, R"({"version":"0.1.0","version":"0.3.0"})",
       "v0.2.1", "v0.2.1", "v0.3.0", true, nullptr},
      {"manifest over the body cap", 200, std::string(kBodyCap, ' ') + R"({"version":"0.3.0"})",
       "v0.2.1", "v0.2.1", "", false, nullptr},
  };
  ManifestServer server;
  std::vector<std::string> urls;
  // Every manifest is registered before the first request, so rows_ no longer changes while the
  // server reads it. urls[i] belongs to rows[i].
  for (const auto& row : rows) urls.push_back(server.add(row.status, row.body));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    UpdateCheckResult got = check_app_update_at(urls[i], row.current, kPage);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.message, "");
    EXPECT_EQ(got.current, row.want_current);
    EXPECT_EQ(got.latest, row.want_latest);
    EXPECT_EQ(got.newer, row.want_newer);
    EXPECT_EQ(got.download_url, row.want_url ? row.want_url : kPage);
  }
  // The headers are those of the last request, and the exact match covers both the client's name
  // and the accepted type.
  EXPECT_EQ(server.last_headers(),
            std::make_pair(std::string("Vorlanix/0.1.0"), std::string("application/json")));
}

TEST(CheckAppUpdate, UnreachableServerAnswersTheDefault) {
  int closed_port = 0;
  {
    // The server is started only to obtain a port that was free, and is gone at the end of the
    // block. Nothing listens there afterwards, so the connection is refused.
    ManifestServer gone;
    closed_port = gone.port();
  }
  auto got = check_app_update_at(
      "http://127.0.0.1:" + std::to_string(closed_port) + "/client-update.json", "v0.2.1", kPage);
  EXPECT_EQ(got, default_update_result("v0.2.1", kPage));
}

// The check is a request of the HTTP module: its proxy rules hold (loopback is never sent to an
// environment proxy), not libcurl's own reading of the environment.
TEST(CheckAppUpdate, FollowsTheHttpModulesProxyRules) {
  int dead_port = 0;
  {
    ManifestServer gone;
    dead_port = gone.port();
  }
  // A request sent through this proxy would fail and leave latest empty. The no_proxy variables
  // are removed below, so an exemption from the environment cannot be what makes the test pass.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead_port);
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("all_proxy", dead_proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ManifestServer server;
  const std::string url = server.add(200, R"({"version":"0.3.0"})");
  // The result is kept and the proxy variables are removed before the check, so a failure does not
  // leave them set for later tests.
  const UpdateCheckResult got = check_app_update_at(url, "v0.2.1", kPage);
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  EXPECT_EQ(got.latest, "v0.3.0");
}

TEST(CheckAppUpdate, ReplyKeysInTheirOrder) {
  auto j = to_json(default_update_result("v0.2.1", kPage));
  // Comparing the dumped text fixes the key order, which comparing parsed objects might not, and
  // the name downloadUrl in place of the struct's download_url.
  EXPECT_EQ(j.dump(), R"({"ok":true,"message":"","current":"v0.2.1","latest":"","newer":false,)"
                      R"("downloadUrl":"https://www.site.test/download/"})");
}

}  // namespace
}  // namespace vorla::desktop

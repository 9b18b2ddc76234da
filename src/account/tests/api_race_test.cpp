// The catalogue reader and the base race: tables for the pure parts, and the whole race against a
// real dev service process, whose six catalogue copies and two built-in origin stand-ins
// ("127.0.0.1" and "localhost" on its port) fail on request.
#include "desktop/account/api_race.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_dev_service.hpp"
#include "desktop/shell/local_files.hpp"
#include "invoke_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks how the address of the API is chosen, from the small parts up to the whole race. A
// catalogue body is parsed, its probe settings are completed with defaults, its entries become
// probe targets, and the first origin that answers properly is stored as the base. The table tests
// need no service; the ApiRace fixture sets how each catalogue copy and each origin behaves before
// it starts a race. Two stages follow each other there: the catalogue copies compete first, and
// the built-in origins are raced only if no copy is usable.
TEST(ParseCatalog, ShapesAndRefusals) {
  struct Row {
    const char* name;
    const char* body;
    bool readable;
  } rows[] = {
      {"full", R"({"apis":[{"id":"a","origin":"https://a.test","probe_url":null}],
                  "probe":{"path":"/p","ok_http":[200,204],"ok_json_status":"ok","timeout_ms":10},
                  "fallback":"https://f.test","extra":{"x":1,"x":2}})",
       true},
      {"empty object", "{}", true},
      {"null probe and fallback", R"({"probe":null,"fallback":null})", true},
      {"entry without origin", R"({"apis":[{"id":"a"}]})", false},
      {"origin null", R"({"apis":[{"origin":null}]})", false},
      {"apis null", R"({"apis":null})", false},
      {"apis an object", R"({"apis":{}})", false},
      {"known key twice", R"({"fallback":"https://a.test","fallback":"https://b.test"})", false},
      {"entry key twice", R"({"apis":[{"origin":"https://a.test","origin":"https://b.test"}]})",
       false},
      {"timeout a text", R"({"probe":{"timeout_ms":"5"}})", false},
      {"timeout negative", R"({"probe":{"timeout_ms":-1}})", false},
      {"status above 65535", R"({"probe":{"ok_http":[65536]}})", false},
      {"status negative", R"({"probe":{"ok_http":[-1]}})", false},
      {"fallback an object", R"({"fallback":{}})", false},
      {"not json", "apis", false},
      {"trailing text", "{} x", false},
      {"an array", "[]", false},
      {"too deep",
       R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Unknown keys are tolerated, even doubled as in the "full" row, but a known key given twice
    // is refused, since it would be unclear which value counts.
    EXPECT_EQ(parse_catalog(row.body).has_value(), row.readable);
  }
  std::optional<Catalog> c = parse_catalog(R"({"apis":[{"id":" a ","origin":"https://a.test"}],
      "probe":{"ok_http":[204]},"fallback":" https://f.test/ "})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->apis.size(), 1u);
  // The parser hands the id over with its blanks; trimming is left to the later steps, as the
  // fallback below shows.
  EXPECT_EQ(c->apis[0].id, std::optional<std::string>(" a "));
  EXPECT_EQ(c->probe->ok_http,
            std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{204}));
  // The catalogue's own fallback is taken, trimmed and without its final slash, and not one of the
  // two origins passed along.
  EXPECT_EQ(catalog_fallback_origin(*c, {"https://one.test", "https://two.test"}),
            "https://f.test");
}

TEST(ParseCatalog, RacesAtMostTheFirstEntries) {
  json apis = json::array();
  for (int i = 0; i < 100; ++i)
    apis.push_back({{"origin", "https://h" + std::to_string(i) + ".test"}});
  std::optional<Catalog> c = parse_catalog(json({{"apis", apis}}).dump());
  ASSERT_TRUE(c);
  // Extra entries are cut off, not refused. The last one kept has index kMaxCatalogEntries - 1, so
  // the list is taken from the front and in order.
  EXPECT_EQ(c->apis.size(), kMaxCatalogEntries);
  EXPECT_EQ(c->apis.back().origin, "https://h" + std::to_string(kMaxCatalogEntries - 1) + ".test");
}

// A value that is missing, empty or out of range falls back to its default one by one, without
// making the catalogue unreadable.
TEST(CatalogProbeSettings, DefaultsAndLimits) {
  struct Row {
    const char* name;
    const char* probe;
    std::string path;
    std::vector<std::uint16_t> accepted;
    std::string expected;
    // The upper limit is inclusive: 30000 is used as given, while 30001 and 0 both become the
    // default of 5000 instead of being moved to the nearest limit.
    long timeout_ms;
  } rows[] = {
      {"none", "null", std::string(DEFAULT_PROBE_PATH), {200}, "success", 5000},
      {"timeout 0", R"({"timeout_ms":0})", std::string(DEFAULT_PROBE_PATH), {200}, "success", 5000},
      {"timeout 30001",
       R"({"timeout_ms":30001})",
       std::string(DEFAULT_PROBE_PATH),
       {200},
       "success",
       5000},
      {"timeout 30000",
       R"({"timeout_ms":30000})",
       std::string(DEFAULT_PROBE_PATH),
       {200},
       "success",
       30000},
      {"empty lists",
       R"({"ok_http":[],"ok_json_status":""})",
       std::string(DEFAULT_PROBE_PATH),
       {200},
       "success",
       5000},
      {"path without slash",
       R"({"path":"health"})",
       std::string(DEFAULT_PROBE_PATH),
       {200},
       "success",
       5000},
      {"given",
       R"({"path":" /health ","ok_http":[204,200],"ok_json_status":" ok"})",
       "/health",
       {204, 200},
       " ok",
       5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Wraps only the probe object, so the entries and the fallback stay absent and cannot
    // influence the settings.
    std::optional<Catalog> c = parse_catalog(std::string(R"({"probe":)") + row.probe + "}");
    ASSERT_TRUE(c);
    ProbeSettings s = catalog_probe_settings(*c);
    EXPECT_EQ(s.path, row.path);
    EXPECT_EQ(s.accepted, row.accepted);
    // The expected status text is compared as listed: " ok" keeps its blank, whereas the path "
    // /health " is trimmed.
    EXPECT_EQ(s.expected_status, row.expected);
    EXPECT_EQ(s.timeout.count(), row.timeout_ms);
  }
}

TEST(ProbeTargets, WhoMayRaceAndUnderWhichName) {
  struct Row {
    const char* name;
    ApiEntry entry;
    // The three are set or absent together. Absent means that the entry may not race, as for a
    // bare host, or for plain http to another machine.
    std::optional<std::string> id, origin, address;
  } rows[] = {
      {"https with path",
       {std::nullopt, " https://a.test// ", std::nullopt},
       "https://a.test",
       "https://a.test",
       "https://a.test/p"},
      {"blank id",
       {"   ", "https://a.test", std::nullopt},
       "https://a.test",
       "https://a.test",
       "https://a.test/p"},
      {"id keeps spaces",
       {" x ", "https://a.test", std::nullopt},
       " x ",
       "https://a.test",
       "https://a.test/p"},
      {"probe url",
       {"x", "https://a.test", " https://b.test/h/ "},
       "x",
       "https://a.test",
       "https://b.test/h/"},
      {"probe url is the origin",
       {"x", "https://a.test", "https://a.test/"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"probe url of another scheme",
       {"x", "https://a.test", "ftp://b.test"},
       "x",
       "https://a.test",
       "https://a.test/p"},
      {"bare host", {"x", "a.test", std::nullopt}, std::nullopt, std::nullopt, std::nullopt},
      {"plain http elsewhere",
       {"x", "http://a.test", std::nullopt},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"loopback http",
       {"x", "http://127.0.0.1:8080", std::nullopt},
       "x",
       "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/p"},
      {"localhost",
       {"x", "http://localhost:1", std::nullopt},
       "x",
       "http://localhost:1",
       "http://localhost:1/p"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ProbeTarget> t = probe_targets(row.entry, "/p");
    // A probe URL that is just the origin shuts the entry out, while one with a foreign scheme is
    // ignored and the default path is probed instead.
    ASSERT_EQ(t.has_value(), row.id.has_value());
    if (!t) continue;
    // A missing or blank id is replaced by the cleaned origin, so that a winner can still be named
    // in the reply and in the log.
    EXPECT_EQ(t->id, *row.id);
    EXPECT_EQ(t->origin, *row.origin);
    EXPECT_EQ(t->probe_address, *row.address);
  }
}

TEST(OriginMayWin, HttpsOrLoopbackOnly) {
  for (const char* yes : {"https://a.test", "http://localhost", "http://127.0.0.1:80",
                          "http://127.1.2.3", "http://[::1]:9"}) {
    EXPECT_TRUE(origin_may_win(yes)) << yes;
  }
  for (const char* no : {"http://a.test", "http://127.0.0.1.evil.test",
                         "http://localhost@evil.test", "http://128.0.0.1", "http://[::2]",
                         "http://127.0.0.256", "ftp://127.0.0.1", "http://localhost.evil.test"}) {
    EXPECT_FALSE(origin_may_win(no)) << no;
  }
}

TEST(BuiltinApiEntries, HostAsIdAndTheDefaultProbe) {
  std::vector<ApiEntry> e =
      builtin_api_entries({"https://a.test/", "b.test", "http://127.0.0.1:5"});
  // Three strings give two entries: "b.test" has no scheme and is left out.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].id, std::optional<std::string>("a.test"));
  EXPECT_EQ(e[0].probe_url, std::optional<std::string>("https://a.test/api/v1/guest/comm/config"));
  // The id keeps the port, without which two services on one host would share a name.
  EXPECT_EQ(e[1].id, std::optional<std::string>("127.0.0.1:5"));
}

TEST(EscapeLogText, ControlCharactersBecomeEscapes) {
  EXPECT_EQ(escape_log_text("a\nb\x1b[2J\\\x7f"
                            "\xC2\x85"
                            "线路"),
            "a\\x0ab\\x1b[2J\\\\\\x7f\\u0085线路");
}

TEST(ApiAddresses, BuildSettingsUnlessTheHarnessReplacesThem) {
  // Kept for the restore at the end: the replacement holds for the whole process and would
  // otherwise reach tests that run later.
  const ApiAddresses built = builtin_api_addresses();
  EXPECT_EQ(built.catalog_urls.size(), 6u);
  ASSERT_EQ(built.builtin_origins.size(), 2u);
  EXPECT_TRUE(built.builtin_origins[0].starts_with("https://"));
  EXPECT_EQ(api_addresses().catalog_urls, built.catalog_urls);

  replace_api_addresses({{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}, built.builtin_origins});
  EXPECT_EQ(api_addresses().catalog_urls,
            std::vector<std::string>({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}));
  EXPECT_EQ(api_addresses().builtin_origins, built.builtin_origins);
  replace_api_addresses(built);
}

// One dev service; catalogue copy N answers as a test sets it, and each origin stand-in can fail.
class ApiRace : public testing::AccountDevService {
 protected:
  // Each test gets a new fixture object, so addresses_ starts empty and ends up with exactly six
  // URLs, numbered like the slots that set_copy uses.
  void SetUp() override {
    AccountDevService::SetUp();
    for (int n = 1; n <= 6; ++n) {
      addresses_.catalog_urls.push_back(dev_->origin() + "/catalogs/" + std::to_string(n) +
                                        "/apis.json");
    }
    addresses_.builtin_origins = {first_origin(), second_origin()};
  }

  // The slot is added to the behaviour the test describes: a body, a status, a delay or a closed
  // connection. A failing ASSERT leaves only this helper, so the test itself goes on.
  void set_copy(int slot, json how) {
    how["slot"] = slot;
    auto res = control_->Post("/__dev/catalogs", how.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 204);
  }
  // Every copy fails in its own way: an error status, a closed connection, text that is not JSON,
  // a list without entries, a 599, and an entry without an origin. A readable catalogue with an
  // empty list therefore counts as a failure too.
  void fail_all_copies() {
    const json hows[] = {{{"status", 404}},      {{"close", true}},
                         {{"body", "not json"}}, {{"body", R"({"apis":[]})"}},
                         {{"status", 599}},      {{"body", R"({"apis":[{"id":"no origin"}]})"}}};
    for (int n = 1; n <= 6; ++n) set_copy(n, hows[n - 1]);
  }

  json race(AppState& state) {
    // Passes the test's own addresses, so the process-wide ones stay untouched. The lines are
    // collected under a lock, and log() returns a copy taken under the same lock.
    return select_api_base(state, addresses_, [this](const std::string& line) {
      std::scoped_lock l(log_mu_);
      log_.push_back(line);
    });
  }

  std::vector<std::string> log() {
    std::scoped_lock l(log_mu_);
    return log_;
  }

  // A session that exists only in memory, with no file behind it. A test can then tell whether the
  // race wrote session.json.
  static Session held_session(const std::string& base) {
    Session s;
    s.api_base = base;
    s.auth_data = "Bearer held-credential";
    s.email = "held@vorlanix.test";
    return s;
  }

  ApiAddresses addresses_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ApiRace, FirstGoodCatalogueToArriveWins) {
  const std::string listed = R"({"apis":[{"id":"ID","origin":")" + first_origin() + R"("}]})";
  auto with_id = [&](const std::string& id) {
    // Works on a copy of the template, and replaces the upper-case placeholder, which the
    // lower-case "id" key does not match.
    std::string body = listed;
    body.replace(body.find("ID"), 2, id);
    return body;
  };
  // Copy 1 is valid but 1500 ms late, and copy 5 is valid at once. The winner's id tells which was
  // used, so this shows that arrival counts and not the place in the list.
  set_copy(1, {{"body", with_id("slow-first")}, {"delay_ms", 1500}});
  for (int n : {2, 3, 4, 6}) set_copy(n, {{"status", 500}});
  set_copy(5, {{"body", with_id("quick-fifth")}});
  // Starts from another base, so that the change in the prefs file, in the held session and in the
  // session file can be seen.
  AppState state(data_, held_session("https://old.test/api/v1"));

  json r = race(state);
  EXPECT_EQ(r, json({{"ok", true},
                     {"message", ""},
                     {"apiBase", dev_->api_base()},
                     {"winnerId", "quick-fifth"},
                     {"origin", first_origin()}}));
  EXPECT_EQ(parse_prefs_file(testing::read_text_file(data_ / "api-base.json"))->api_base,
            dev_->api_base());
  EXPECT_EQ(state.session.get()->api_base, dev_->api_base());
  EXPECT_EQ(parse_session_file(testing::read_text_file(data_ / "session.json"))->api_base,
            dev_->api_base());
  // An undisturbed race logs the winner and nothing else.
  EXPECT_EQ(log(), std::vector<std::string>({"api base race winner id=quick-fifth origin=" +
                                             first_origin() + " base=" + dev_->api_base()}));
}

TEST_F(ApiRace, AllSixFailingFallsBackToTheBuiltInOrigins) {
  fail_all_copies();
  // One built-in origin answers with an error and the other works, so the second stage has a
  // single possible winner.
  fail_origin("127.0.0.1", "status");
  AppState state(data_, std::nullopt);

  json r = race(state);
  const std::string host = "localhost:" + std::to_string(dev_->port());
  // ok is true although the catalogue was unavailable: the message informs the user, and the base
  // is usable. The id is the host with its port, as builtin_api_entries builds it.
  EXPECT_EQ(r, json({{"ok", true},
                     {"message", "线路清单暂时不可用，已改用内置 API。"},
                     {"apiBase", second_origin() + "/api/v1"},
                     {"winnerId", host},
                     {"origin", second_origin()}}));
  EXPECT_TRUE(fs::exists(data_ / "api-base.json"));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));  // no session held
  std::vector<std::string> lines = log();
  // The first line gives the reason for leaving the catalogue. It precedes the second stage, so it
  // is logged even when that stage finds no winner.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("api catalog unavailable, racing built-in origins: API 线路清单"))
      << lines[0];
}

TEST_F(ApiRace, NoWinnerAnywhereSavesNothing) {
  fail_all_copies();
  fail_origin("127.0.0.1", "status");
  fail_origin("localhost", "close");
  // Holds a session so that a failed race can be seen to leave its base alone, in memory as well
  // as on disk.
  AppState state(data_, held_session("https://old.test/api/v1"));

  json r = race(state);
  EXPECT_EQ(r["ok"], false);
  const std::string message = r["message"];
  // The text joins two failures: why the catalogue stage ended and, after a blank, that the
  // built-in origins did not answer either.
  EXPECT_TRUE(message.starts_with("API 线路清单")) << message;
  EXPECT_TRUE(message.ends_with(" 内置线路也没有响应。")) << message;
  EXPECT_EQ(r["apiBase"], "");
  EXPECT_EQ(r["winnerId"], "");
  EXPECT_EQ(r["origin"], "");
  EXPECT_FALSE(fs::exists(data_ / "api-base.json"));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_EQ(state.session.get()->api_base, "https://old.test/api/v1");
}

TEST_F(ApiRace, NoCopyWithinFourSecondsIsATimeOut) {
  // Every copy would be valid in time, but answers 300 ms after the 4000 ms limit.
  for (int n = 1; n <= 6; ++n) set_copy(n, {{"delay_ms", 4300}});
  addresses_.builtin_origins = {"http://127.0.0.1:1", "http://localhost:1"};  // refused at once
  AppState state(data_, std::nullopt);
  json r = race(state);
  // The fetches' own 4 s time-outs end together with the stage's 4 s deadline, so the text is
  // either the deadline's or the first fetch's time-out.
  const std::string message = r["message"];
  EXPECT_TRUE(message == "API 线路清单获取失败：超时。 内置线路也没有响应。" ||
              (message.starts_with("API 线路清单获取失败：Timeout was reached") &&
               message.ends_with(" 内置线路也没有响应。")))
      << message;
  EXPECT_TRUE(log().front().starts_with(
      "api catalog unavailable, racing built-in origins: API 线路清单获取失败："));
  EXPECT_FALSE(fs::exists(data_ / "api-base.json"));
}

TEST_F(ApiRace, ListedOriginsDownThenTheFallback) {
  // The listed loopback origin refuses connections (port 1); the fallback is this service.
  for (int n = 2; n <= 6; ++n) set_copy(n, {{"status", 503}});
  // The fallback is written with blanks and a final slash, and the expected origin has neither, so
  // it is cleaned before it is probed.
  set_copy(1, {{"body", json({{"apis", {{{"id", "down"}, {"origin", "http://127.0.0.1:1"}}}},
                              {"fallback", " " + second_origin() + "/ "}})
                            .dump()}});
  AppState state(data_, std::nullopt);
  json r = race(state);
  // The message is empty because the catalogue itself was readable; its own fallback is part of
  // the normal course, and wins under the fixed id "fallback".
  EXPECT_EQ(r, json({{"ok", true},
                     {"message", ""},
                     {"apiBase", second_origin() + "/api/v1"},
                     {"winnerId", "fallback"},
                     {"origin", second_origin()}}));
}

// In both rows the built-in origins are up and would answer, yet the race fails: once a catalogue
// is readable they are no longer a way out.
TEST_F(ApiRace, UnsafeOrUnanswerableCataloguesNeverWin) {
  struct Row {
    const char* name;
    json catalog;
    const char* message;
  } rows[] = {
      // Plain http off this machine could hand passwords to anyone on the path: never probed.
      {"plain http origin and fallback",
       {{"apis", {{{"origin", "http://api.elsewhere.test"}}}}, {"fallback", "http://10.255.255.1"}},
       "没有可用的 API 线路。已尝试的探测都失败。"},
      {"base with a path",
       {{"apis", {{{"origin", "ORIGIN/sub"}, {"probe_url", "ORIGIN/api/v1/guest/comm/config"}}}}},
       "胜出的 API 基址无效。"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body = row.catalog.dump();
    // Puts the service's real origin, whose port is known only at run time, in place of the
    // marker. The loop ends because the inserted text does not contain the marker itself.
    for (std::size_t at; (at = body.find("ORIGIN")) != std::string::npos;)
      body.replace(at, 6, first_origin());
    // All six copies serve the same body, so it does not matter which one arrives first.
    for (int n = 1; n <= 6; ++n) set_copy(n, {{"body", body}});
    AppState state(data_, std::nullopt);
    json r = race(state);
    EXPECT_EQ(r, json({{"ok", false},
                       {"message", row.message},
                       {"apiBase", ""},
                       {"winnerId", ""},
                       {"origin", ""}}));
    EXPECT_FALSE(fs::exists(data_ / "api-base.json"));
  }
}

}  // namespace
}  // namespace vorla::desktop

namespace vorla::desktop {
namespace {

// The same race driven as the page drives it: the select_api_base command through vorlane-invoke,
// with the harness's address tables pointed at this dev service.
TEST_F(ApiRace, SelectApiBaseCommandThroughTheHarness) {
  const std::string listed = R"({"apis":[{"id":"only","origin":")" + first_origin() + R"("}]})";
  // One good copy among five errors is enough, and its position in the list plays no part.
  set_copy(3, {{"body", listed}});
  for (int n : {1, 2, 4, 5, 6}) set_copy(n, {{"status", 500}});
  std::string urls;
  // The harness takes its lists as one string with blanks between the addresses; the last one is
  // followed by a blank as well.
  for (const std::string& url : addresses_.catalog_urls) urls += url + " ";
  ::setenv("VORLANE_TEST_CATALOG_URLS", urls.c_str(), 1);
  ::setenv("VORLANE_TEST_BUILTIN_ORIGINS", (first_origin() + " " + second_origin()).c_str(), 1);
  json answer;
  {
    // Started after the variables are set, because a process receives its environment when it
    // starts. The block ends its life before they are removed again, so that later tests do not
    // inherit them.
    testing::InvokeProcess invoke(data_, dir_.path() / "invoke.err", tools_dir());
    answer = invoke.call("select_api_base");
  }
  ::unsetenv("VORLANE_TEST_CATALOG_URLS");
  ::unsetenv("VORLANE_TEST_BUILTIN_ORIGINS");

  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The command's reply sits under value, inside the harness's own answer, and has the same five
  // keys that select_api_base returns when called directly.
  EXPECT_EQ(answer["value"], json({{"ok", true},
                                   {"message", ""},
                                   {"apiBase", dev_->api_base()},
                                   {"winnerId", "only"},
                                   {"origin", first_origin()}}));
  // The other process was given the same data directory, so the file it wrote can be read here.
  EXPECT_EQ(parse_prefs_file(testing::read_text_file(data_ / "api-base.json"))->api_base,
            dev_->api_base());
}

}  // namespace
}  // namespace vorla::desktop

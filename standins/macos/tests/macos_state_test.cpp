// The state file: round trips, strict reading, the default Mac and the lock under contention.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// Starts from the default Mac and moves many fields off their defaults, so a field lost in
// rendering or parsing shows up as a difference. It indexes services 0 and 1, so the default Mac
// must have at least two.
MacState sample() {
  MacState s = default_mac();
  s.services[0].web = ProxySetting{true, "127.0.0.1", 7899};
  s.services[1].socks = ProxySetting{false, "10.0.0.2", 1080};
  s.routes.push_back(Route{"1.0.0.0/8", "198.18.0.1", "UGSc", "utun198", ""});
  s.console_user = ConsoleUser{65534, 65534};
  s.admin_prompt = PromptAnswer::Cancel;
  // The two prompts cover both forms of the optional first field, absent and present. The second
  // also puts non-ASCII text and quotes through the JSON escaping.
  s.prompts_shown.push_back(PromptShown{std::nullopt, "kill -TERM 5"});
  s.prompts_shown.push_back(PromptShown{"请输入密码", "/bin/sh '/a b/tun-install.sh'"});
  s.signatures["/Applications/Vorlanix.app/Contents/MacOS/vorlane-client"] = Signature{true, "x"};
  s.xattrs["/k/mihomo"]["com.apple.quarantine"] = "0081;5f;Safari;";
  s.launchd_jobs.push_back("system/net.vorlane.client.tunhelper");
  s.networksetup_calls.push_back({"-getwebproxy", "Wi-Fi"});
  // Between them the two faults cover a counted and an uncounted limit, filled and empty argument
  // lists, and both values of the flag.
  s.faults.push_back(
      ToolFault{"networksetup", {"-setwebproxy", "以太网"}, 4, "out", "err", true, 2});
  s.faults.push_back(ToolFault{"netstat", {}, 1, "", "", false, std::nullopt});
  return s;
}

TEST(MacStateFormat, RenderedStateReadsBackUnchanged) {
  const MacState s = sample();
  auto back = parse_state(render_state(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), s);
}

// Most rows make one edit to a file known to be good, so a refusal can only come from that edit.
TEST(MacStateFormat, RefusesBrokenFiles) {
  const std::string good = render_state(default_mac());
  // Replaces the first match only. If the rendered text no longer holds the pattern, the
  // expectation fails and names it; otherwise a row could quietly test an unedited file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Row {
    const char* name;
    std::string text;
    const char* error_part;
  };
  // The duplicate row puts a second "launchd_jobs" in front of "routes". The missing-key row
  // renames a key, and the parser is expected to report the unknown name rather than the absent
  // one. 65536 is one above the largest port.
  const Row rows[] = {
      {"not json", "{", "parse error"},
      {"trailing text", good + "x", "parse error"},
      {"duplicate key", replaced("\"routes\"", "\"launchd_jobs\": [],\n  \"routes\""), "given twice"},
      {"unknown key", replaced("\"routes\"", "\"extra\": 1,\n  \"routes\""), "unknown key \"extra\""},
      {"missing key", replaced("\"launchd_jobs\": []", "\"xx\": 0"), "unknown key"},
      {"port too large", replaced("\"port\": 0", "\"port\": 65536"), "port"},
      {"port as text", replaced("\"port\": 0", "\"port\": \"0\""), "port"},
      {"negative uid", replaced("\"uid\": 501", "\"uid\": -1"), "uid"},
      {"enabled as text", replaced("\"enabled\": true", "\"enabled\": \"yes\""), "enabled"},
      {"unknown answer", replaced("\"allow\"", "\"maybe\""), "answer"},
      {"null route field", replaced("\"gateway\": \"192.168.1.1\"", "\"gateway\": null"), "gateway"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_state(row.text);
    // This has to be an ASSERT, because the next line reads the error, which exists only when
    // parsing failed. It also means that the first row wrongly accepted ends the test.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
  }
}

TEST(MacStateFormat, FaultsAndCallLogAreOptionalAndChecked) {
  // A file of the earlier format (no call log, no faults) renders exactly as it did.
  const std::string plain = render_state(default_mac());
  EXPECT_EQ(plain.find("faults"), std::string::npos);
  EXPECT_EQ(plain.find("networksetup_calls"), std::string::npos);
  // The rendered file must end in exactly these three characters. The helper below cuts them off,
  // adds a comma and the extra key, and puts them back, so the new key lands inside the outermost
  // object.
  const std::string tail = "\n}\n";
  auto with = [&](const std::string& extra) {
    return plain.substr(0, plain.size() - tail.size()) + ",\n  " + extra + tail;
  };
  struct Row {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: reads
  };
  // A fault needs "args" even when the list is empty, while its status and count may be left out.
  // 256 is one more than an exit status can hold. The expected error parts also pin the path to
  // the bad value, down to the list index.
  const Row rows[] = {
      {"minimal fault", with(R"("faults": [{"tool": "route", "args": []}])"), nullptr},
      {"fault without args", with(R"("faults": [{"tool": "route"}])"), "missing \"args\""},
      {"status too large", with(R"("faults": [{"tool": "x", "args": [], "status": 256}])"),
       "faults[0].status"},
      {"unknown fault key", with(R"("faults": [{"tool": "x", "args": [], "hang": true}])"),
       "unknown key \"hang\""},
      {"call not a list of texts", with(R"("networksetup_calls": [["-x", 1]])"),
       "networksetup_calls[0][1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_state(row.text);
    if (!row.error_part) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      // These are the values a fault gets when the file leaves them out: status 1, and no count,
      // which means no limit on its uses.
      EXPECT_EQ(parsed->faults.at(0).status, 1);
      EXPECT_FALSE(parsed->faults.at(0).times.has_value());
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(row.error_part), std::string::npos) << parsed.error();
  }
}

TEST(MacStateFormat, RouteWithoutExpireReads) {
  std::string t = render_state(default_mac());
  const std::string from = ",\n      \"expire\": \"\"";
  // Removes the first match only, which belongs to the first route, the one checked below. If the
  // renderer stopped writing this text, find would return npos and erase would throw, failing the
  // test.
  t.erase(t.find(from), from.size());
  auto parsed = parse_state(t);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->routes.front().expire, "");
}

TEST_F(ToolsFolder, MissingStateFileReadsAsTheDefaultMac) {
  std::filesystem::remove(state().path());
  EXPECT_EQ(read_state(), default_mac());
}

// Valid JSON of the wrong shape must not be taken for a fresh Mac. Both ways in are checked:
// reading directly gives an error that names the file, and a tool exits with 1 instead of
// answering from defaults.
TEST_F(ToolsFolder, UnreadableStateIsAnErrorNotADefault) {
  std::ofstream(state().path()) << "{\"services\": 3}";
  auto s = state().read();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("macos-state.json"), std::string::npos) << s.error();
  auto r = run("networksetup", {"-listallnetworkservices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("networksetup (stand-in): "), std::string::npos) << r.err;
}

// Every read-modify-write holds the lock, so no concurrent addition is lost.
TEST_F(ToolsFolder, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while earlier threads
    // are still running. Together t and i make each destination different, for example "10.3.7".
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = state().add_route(Route{"10." + std::to_string(t) + "." + std::to_string(i),
                                            "link#1", "UCS", "en0", ""});
        EXPECT_TRUE(done.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read only after all threads are joined. 8 threads with 25 additions each must leave 200 more
  // routes than the default; an update that overwrote another would leave fewer.
  EXPECT_EQ(read_state().routes.size(), default_mac().routes.size() + kThreads * kEach);
}

TEST_F(ToolsFolder, KernelRoutesAreAddedAndRemovedByInterface) {
  const std::vector<std::string> ours = {"0.0.0.0/1", "128.0.0.0/1"};
  // Both interfaces get the same two destinations, so a removal that looked at the destination
  // alone would also take the utun5 rows.
  for (const auto& netif : {"utun198", "utun5"}) {
    for (const auto& dest : ours) {
      ASSERT_TRUE(state().add_route(Route{dest, "198.18.0.1", "UGSc", netif, ""}).ok());
    }
  }
  auto r = run("netstat", {"-rn", "-f", "inet"});
  EXPECT_NE(r.out.find("\n0/1                198.18.0.1         UGSc                utun198"),
            std::string::npos) << r.out;
  ASSERT_TRUE(state().remove_routes("utun198", ours).ok());
  const auto routes = read_state().routes;
  ASSERT_EQ(routes.size(), default_mac().routes.size() + 2);
  // Routes are added at the end, and utun5 was added last, so the two that remain beyond the
  // defaults are its own.
  EXPECT_EQ(routes.back().netif, "utun5");
}

TEST_F(ToolsFolder, ChangeThatDeclinesWritesNothing) {
  const auto before = std::filesystem::last_write_time(state().path());
  // The callback clears the routes and then returns false. That return value alone decides that
  // the change is dropped, and the unchanged write time shows the file was not rewritten with the
  // same content.
  auto done = state().update([](MacState& s) {
    s.routes.clear();
    return false;
  });
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(read_state(), default_mac());
  EXPECT_EQ(std::filesystem::last_write_time(state().path()), before);
}

// Runs without the fixture, on the folder that built_tools_dir() gives: each name in kToolNames
// must be a regular file there that this user may execute, and the state beside them must parse.
TEST(BuiltToolsFolder, HoldsEveryToolAndAState) {
  for (const char* name : kToolNames) {
    SCOPED_TRACE(name);
    const auto p = built_tools_dir() / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(p));
    EXPECT_EQ(::access(p.c_str(), X_OK), 0);
  }
  EXPECT_TRUE(StateFile(built_tools_dir()).read().ok());
}

}  // namespace
}  // namespace vorla::macos_standin

/*
 * Table tests for the decision whether a connected program may command the helper. `gate` compares
 * the peer with the recorded program and ends in ok, stale or a deny reason, which outcome_name
 * turns into one text so that a table row can hold it. Several rows break two rules at once or sit
 * right beside a limit, so they fix the order of the checks as well as their results. The path
 * predicates are then tried on their own, without a peer or a record.
 */
#include "tunhelper/auth.hpp"

#include <gtest/gtest.h>

namespace vorla::tunhelper::auth {
namespace {

const std::string kApp = "/Applications/Vorlanix.app/Contents/MacOS/vorlane-client";
// Path, code hash and uid of the program on record. The rows that expect Ok repeat all three; a
// row that needs another record brings its own.
const RecordedGui kRecorded{kApp, "abc123", 501};

std::string outcome_name(const GateOutcome& o) {
  if (std::holds_alternative<GateOk>(o)) return "Ok";
  if (std::holds_alternative<GateStale>(o)) return "Stale";
  // An outcome that is neither of the two above must hold a DenyReason, or std::get throws and the
  // test fails.
  return to_text(std::get<DenyReason>(o));
}

TEST(HelperAuthGate, EveryOutcomeInTestOrder) {
  struct Row {
    const char* name;
    Peer peer;
    std::optional<std::string> bundle = kAppIdentifier;
    TeamIdPolicy team{};
    std::optional<std::string> team_id{};
    const char* expected;
    // Stands last so that a row can leave it out and get kRecorded. Only the rows that need uid 0
    // or an empty hash on record set it.
    RecordedGui recorded = kRecorded;
  };
  // The uid is judged before the path: /usr/bin/true from uid 502 gives WrongUid, though it is no
  // app either. A `..` wins over a temporary folder in the same path, and a shell character such
  // as & is also reported as PathEscape. Paths that pass the rules but differ from the record give
  // Stale, among them the one with an inner `.`, which names the same file but is not the recorded
  // text. An empty hash is Stale even when the recorded one is empty too.
  const Row rows[] = {
      {"recorded program", {kApp, "abc123", 501, 42}, kAppIdentifier, {}, {}, "Ok"},
      {"root even when recorded as root",
       {kApp, "abc123", 0, 42},
       kAppIdentifier,
       {},
       {},
       "RootPeer",
       RecordedGui{kApp, "abc123", 0}},
      {"other user", {"/usr/bin/true", "", 502, 42}, kAppIdentifier, {}, {}, "WrongUid"},
      {"team id required",
       {kApp, "abc123", 501, 42},
       kAppIdentifier,
       TeamIdPolicy{"TEAM1"},
       {},
       "TeamId"},
      {"team id differs",
       {kApp, "abc123", 501, 42},
       kAppIdentifier,
       TeamIdPolicy{"TEAM1"},
       "TEAM2",
       "TeamId"},
      {"team id matches",
       {kApp, "abc123", 501, 42},
       kAppIdentifier,
       TeamIdPolicy{"TEAM1"},
       "TEAM1",
       "Ok"},
      {"empty team policy is off",
       {kApp, "abc123", 501, 42},
       kAppIdentifier,
       TeamIdPolicy{""},
       {},
       "Ok"},
      {"relative",
       {"Vorlanix.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "PathEscape"},
      {"dot dot before temp",
       {"/tmp/../Applications/V.app/Contents/MacOS/x", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "PathEscape"},
      {"inner dot is dropped",
       {"/Applications/./Vorlanix.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Stale"},
      {"ampersand",
       {"/Applications/A&B.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "PathEscape"},
      {"space is fine",
       {"/Applications/My App.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Stale"},
      {"tmp anywhere",
       {"/Users/a/Downloads/tmp/V.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "TempPath"},
      {"var folders",
       {"/private/var/folders/x/V.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "TempPath"},
      {"interpreter",
       {"/Applications/V.app/Contents/MacOS/Python3", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Interpreter"},
      {"versioned name passes",
       {"/Applications/V.app/Contents/MacOS/python3.12", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Stale"},
      {"one folder too deep",
       {"/Applications/V.app/Contents/MacOS/bin/x", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "NotApp"},
      {"capital APP",
       {"/Applications/V.APP/Contents/MacOS/x", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "NotApp"},
      {"plain tool", {"/usr/local/bin/x", "abc123", 501, 42}, kAppIdentifier, {}, {}, "NotApp"},
      {"no bundle id", {kApp, "abc123", 501, 42}, std::nullopt, {}, {}, "BundleId"},
      {"bundle id case",
       {kApp, "abc123", 501, 42},
       std::string("net.vorlane.Client"),
       {},
       {},
       "BundleId"},
      {"rebuilt program", {kApp, "def456", 501, 42}, kAppIdentifier, {}, {}, "Stale"},
      {"copy elsewhere",
       {"/Applications/Other/Vorlanix.app/Contents/MacOS/vorlane-client", "abc123", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Stale"},
      {"no cdhash",
       {kApp, "", 501, 42},
       kAppIdentifier,
       {},
       {},
       "Stale",
       RecordedGui{kApp, "", 501}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome_name(gate(row.peer, row.recorded, row.bundle, row.team, row.team_id)),
              row.expected);
  }
}

TEST(HelperAuthGate, EveryDenyReasonHasItsName) {
  // Same order as kAllDenyReasons, since the loop pairs the two by position.
  const char* names[] = {"WrongUid", "RootPeer", "NotApp",     "Interpreter",
                         "TempPath", "BundleId", "PathEscape", "TeamId"};
  std::size_t i = 0;
  for (DenyReason r : kAllDenyReasons) EXPECT_STREQ(to_text(r), names[i++]);
  // Fails when a reason was dropped from the list while its name still stands here.
  EXPECT_EQ(i, std::size(names));
}

TEST(HelperAuthPaths, Tests) {
  struct Row {
    const char* path;
    bool temp, interpreter, meta, app;
  };
  // Folders are compared as whole components, so /tmpfoo is not temporary. Program names ignore
  // case but must match in full: BASH counts, bash5 does not. A path without a last name, such as
  // / or /a/.., counts as an interpreter. A bare .app folder is enough for an app, but a path that
  // ends in MacOS/ names no program.
  const Row rows[] = {
      {"/tmp", true, false, false, false},
      {"/tmpfoo/x", false, false, false, false},
      {"/dev/shm/x", true, false, false, false},
      {"/", false, true, false, false},
      {"/a/..", false, true, false, false},
      {"/bin/BASH", false, true, false, false},
      {"/usr/bin/env", false, true, false, false},
      {"/usr/bin/bash5", false, false, false, false},
      {"/a/b;c", false, false, true, false},
      {"/a/b~c#%=", false, false, false, false},
      {"/x/.app/Contents/MacOS/y", false, false, false, true},
      {"/x/V.app/Contents/MacOS/", false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(is_temp_path(row.path), row.temp);
    EXPECT_EQ(is_interpreter(row.path), row.interpreter);
    EXPECT_EQ(path_has_shell_meta(row.path), row.meta);
    EXPECT_EQ(exe_is_app_binary(row.path), row.app);
  }
  // A name that is not valid UTF-8 also counts as an interpreter, so it is refused rather than let
  // through.
  EXPECT_TRUE(is_interpreter("/a/\xff"));
  // Dots are dropped, not resolved: b stays in the list although `..` follows it.
  EXPECT_EQ(normal_components("/a/./b/../c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(path_escapes("./a"));
  EXPECT_FALSE(path_escapes("/a/./b"));
}

}  // namespace
}  // namespace vorla::tunhelper::auth

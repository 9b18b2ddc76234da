/*
 * Checks the two small JSON files of a data folder: session.json, which holds a signed-in session,
 * and api-base.json, which holds the server address. Saves are compared byte for byte and by file
 * mode, then read back through the matching load function. The two loads treat bad content
 * differently: restoring a session reports one of three states and may delete the file, while
 * loading the address just answers the built-in default. Session saves are also run against
 * failures and against each other, to show that the old file is replaced whole or not at all.
 */
#include "desktop/shell/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/settings.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The values are positional, in the order the struct declares its fields. That order differs from
// the file's: is_admin comes last here but follows token in the JSON.
Session sample_session() {
  return Session{"https://h.test/api/v1",
                 "Bearer abc",
                 "tok",
                 "u@h.test",
                 "套餐",
                 "1 GB",
                 "2026-12-31",
                 "1",
                 true};
}

TEST(SessionFileJson, LayoutAndRoundTrip) {
  const std::string text = session_file_json(session_file_from(sample_session()));
  // The layout is fixed down to the two-blank indent and the absent final newline, with the
  // version first.
  EXPECT_EQ(text,
            "{\n"
            "  \"v\": 1,\n"
            "  \"api_base\": \"https://h.test/api/v1\",\n"
            "  \"auth_data\": \"Bearer abc\",\n"
            "  \"token\": \"tok\",\n"
            "  \"is_admin\": true,\n"
            "  \"email\": \"u@h.test\",\n"
            "  \"plan\": \"套餐\",\n"
            "  \"traffic\": \"1 GB\",\n"
            "  \"expires\": \"2026-12-31\",\n"
            "  \"reset_day\": \"1\"\n"
            "}");
  auto back = parse_session_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(session_from_file(*back), sample_session());
}

// Absent means there was nothing usable to read, Restored carries a session, and Discarded means
// that the content was refused and the file removed. Invalid UTF-8 counts as Absent, so that file
// stays on disk. The array form lists the values in file order, v, api_base, auth_data, token,
// is_admin, email, and may stop before the optional ones.
TEST(RestoreSessionFile, LoadRules) {
  // The shared start ends with a comma, so a row only adds the remaining keys and the closing
  // brace. It leaves out token, is_admin and email, which the rows vary.
  const std::string head = R"("v":1,"api_base":"https://h.test/api/v1","auth_data":"Bearer a",)";
  struct Row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    SessionFileState state;
  } rows[] = {
      {"no file", std::nullopt, SessionFileState::Absent},
      {"invalid utf8 kept", "{\"v\":1,\"email\":\"\xff\"}", SessionFileState::Absent},
      {"full record", "{" + head + R"("token":"t","is_admin":false,"email":"e","plan":"p"})",
       SessionFileState::Restored},
      {"optional texts missing", "{" + head + R"("token":"","is_admin":false,"email":"e"})",
       SessionFileState::Restored},
      {"base without suffix accepted",
       R"({"v":1,"api_base":"https://h.test","auth_data":"B","token":"","is_admin":false,"email":"e"})",
       SessionFileState::Restored},
      {"array form", R"([1,"https://h.test/api/v1","Bearer a","",true,"e"])",
       SessionFileState::Restored},
      {"v 2",
       R"({"v":2,"api_base":"https://h.test/api/v1","auth_data":"B","token":"","is_admin":false,"email":"e"})",
       SessionFileState::Discarded},
      {"empty auth_data",
       R"({"v":1,"api_base":"https://h.test/api/v1","auth_data":"","token":"","is_admin":false,"email":"e"})",
       SessionFileState::Discarded},
      {"ftp base",
       R"({"v":1,"api_base":"ftp://h.test","auth_data":"B","token":"","is_admin":false,"email":"e"})",
       SessionFileState::Discarded},
      {"token missing", "{" + head + R"("is_admin":false,"email":"e"})",
       SessionFileState::Discarded},
      {"text after the value", "{" + head + R"("token":"","is_admin":false,"email":"e"} x)",
       SessionFileState::Discarded},
      {"null plan", "{" + head + R"("token":"","is_admin":false,"email":"e","plan":null})",
       SessionFileState::Discarded},
      {"is_admin as text", "{" + head + R"("token":"","is_admin":"no","email":"e"})",
       SessionFileState::Discarded},
      {"duplicate email", "{" + head + R"("token":"","is_admin":false,"email":"e","email":"f"})",
       SessionFileState::Discarded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = dir / "session.json";
    if (row.content) write_file(path, *row.content);
    const RestoredSession got = restore_session_file(dir.path());
    EXPECT_EQ(got.state, row.state);
    // A session is present exactly when the state is Restored; callers may rely on either one.
    EXPECT_EQ(got.session.has_value(), row.state == SessionFileState::Restored);
    // Only a discarded file disappears. The row without a file expects false as well, since
    // restoring must not create one.
    EXPECT_EQ(std::filesystem::exists(path),
              row.content.has_value() && row.state != SessionFileState::Discarded);
  }
}

TEST(RestoreSessionFile, KeepsTheStoredBaseAndDefaultsTheOptionals) {
  TempDir dir;
  // Keys may come in any order and the unknown "other" is ignored. The address keeps its trailing
  // slash, and the four missing texts (plan, traffic, expires, reset_day) become empty strings.
  write_file(
      dir / "session.json",
      R"({"email":"e","is_admin":true,"token":"","auth_data":"Bearer x","api_base":"https://h.test/","v":1,"other":[]})");
  const RestoredSession got = restore_session_file(dir.path());
  ASSERT_TRUE(got.session);
  EXPECT_EQ(*got.session, (Session{"https://h.test/", "Bearer x", "", "e", "", "", "", "", true}));
}

TEST(SaveSessionFile, WritesWhatRestoreReadsWithMode0600) {
  TempDir dir;
  // Neither folder level exists yet, so the save has to create both.
  const auto data = dir / "missing" / "net.vorlane.client";
  ASSERT_TRUE(save_session_file(data, sample_session()).ok());
  // The mask leaves only the permission bits, so a set-group-ID bit inherited from the parent
  // folder does not matter.
  EXPECT_EQ(mode_of(data) & 0777u, 0700u);
  EXPECT_EQ(mode_of(data / "session.json"), 0600u);
  EXPECT_EQ(restore_session_file(data).session, sample_session());
}

TEST(SaveSessionFile, FailureIsTheIoTextAndTheOldFileStays) {
  TempDir dir;
  ASSERT_TRUE(save_session_file(dir.path(), sample_session()).ok());
  const std::string before = read_file(dir / "session.json");
  // The save writes to session.json.tmp first. With a directory under that name the open fails
  // with EISDIR (21), before session.json is touched.
  std::filesystem::create_directory(dir / "session.json.tmp");  // the write cannot open it
  Session other = sample_session();
  other.email = "other@h.test";
  auto r = save_session_file(dir.path(), other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "session.json"), before);
}

TEST(SaveSessionFile, ConcurrentSavesNeverLeaveATornFile) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::vector<Session> sessions;
  for (int t = 0; t < kThreads; ++t) {
    Session s = sample_session();
    s.email = "user" + std::to_string(t) + "@h.test";
    // The plans run from 4000 to 32000 characters, so files of clearly different lengths compete.
    // A short save written over a long one in place would leave a tail behind and fail to parse.
    s.plan = std::string(4000 * (t + 1), 'p');
    sessions.push_back(s);
  }
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // Until the first save lands there is no file, which would read as Absent and be counted as
      // torn. Once the name exists it must stay and hold a whole record at every read.
      if (!std::filesystem::exists(dir / "session.json")) continue;
      auto got = restore_session_file(dir.path());
      if (got.state != SessionFileState::Restored) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < 30; ++r) {
        if (!save_session_file(dir.path(), sessions[t]).ok()) ++failures;
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps running alongside every save.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  const auto last = restore_session_file(dir.path());
  ASSERT_TRUE(last.session);
  // Which writer comes last is open, but the result must equal one of the eight sessions in full,
  // not a mix of two.
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), *last.session), sessions.end());
}

// Whatever cannot be used, be it a missing file, a null, an address without a scheme or invalid
// UTF-8, gives the default address and no error. An accepted address comes back exactly as stored,
// trailing slash included.
TEST(LoadApiBase, Table) {
  const std::string fallback(settings::DEFAULT_API_BASE);
  struct Row {
    const char* name;
    std::optional<std::string> content;
    std::string want;
  } rows[] = {
      {"no file", std::nullopt, fallback},
      {"empty object", "{}", fallback},
      {"no scheme", R"({"api_base":"h.test"})", fallback},
      {"text after the value", R"({"api_base":"https://h.test/api/v1"} [])", fallback},
      {"null", R"({"api_base":null})", fallback},
      {"trailing slash kept as stored", R"({"api_base":"https://h.test/"})", "https://h.test/"},
      {"array with one text", R"(["https://h.test/api/v1"])", "https://h.test/api/v1"},
      {"invalid utf8", "{\"api_base\":\"https://h.test/\xff\"}", fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.content) write_file(dir / "api-base.json", *row.content);
    EXPECT_EQ(load_api_base(dir.path()), row.want);
  }
}

TEST(SaveApiBase, LayoutAndMode) {
  TempDir dir;
  // The file exists beforehand and is opened up to 0644, which shows that a save ends at 0600 even
  // when it replaces a file with wider permissions.
  write_file(dir / "api-base.json", "{}");
  ::chmod((dir / "api-base.json").c_str(), 0644);
  ASSERT_TRUE(save_api_base(dir.path(), "https://h.test/api/v1").ok());
  EXPECT_EQ(read_file(dir / "api-base.json"), "{\n  \"api_base\": \"https://h.test/api/v1\"\n}");
  EXPECT_EQ(mode_of(dir / "api-base.json"), 0600u);
  EXPECT_EQ(load_api_base(dir.path()), "https://h.test/api/v1");
}

}  // namespace
}  // namespace vorla::desktop

/*
 * Checks the local profile, one record with e-mail, nickname and avatar stored as
 * local-profile.json. Saving trims and validates the fields and answers either null or a message;
 * a refused save leaves no file behind. Reading is lenient in its outcome: content that breaks a
 * rule gives an empty profile, never an error. read_local_profile returns the struct, and
 * load_local_profile gives the same data as a JSON reply with its own key names.
 */
#include "desktop/shell/profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Counts units, not bytes: 32 times "字" is 96 bytes of UTF-8 but 32 characters, which is what the
// nickname limit depends on.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The nickname is trimmed before it is counted: 31 characters plus U+3000 and a blank make 33, yet
// pass as 31. The checks run in a fixed order, nickname, avatar size, avatar prefix, and the first
// failure supplies the message. The avatar cap of 350000 counts the prefix too: 22 bytes of it
// leave room for 349978 more. The prefix is case-sensitive, and an empty avatar is allowed.
TEST(SaveLocalProfile, Limits) {
  const std::string image = "data:image/png;base64,";
  struct Row {
    const char* name;
    std::string nickname;
    std::string avatar;
    std::string error;  // empty: accepted
  } rows[] = {
      {"32 chinese characters", repeat("字", 32), "", ""},
      {"33 chinese characters", repeat("字", 33), "", "昵称最多 32 个字。"},
      {"33 with trailing blanks", repeat("字", 31) + "\u3000 ", "", ""},
      {"32 ascii", repeat("a", 32), "", ""},
      {"33 ascii", repeat("a", 33), "", "昵称最多 32 个字。"},
      {"avatar of exactly the cap", "n", image + repeat("A", 350000 - image.size()), ""},
      {"avatar one byte over", "n", image + repeat("A", 350001 - image.size()), "头像文件太大。"},
      {"too large beats wrong prefix", "n", repeat("x", 350001), "头像文件太大。"},
      {"upper-case prefix", "n", "DATA:IMAGE/png;base64,AA", "头像格式无效。"},
      {"text data url", "n", "data:text/plain,hi", "头像格式无效。"},
      {"empty avatar", "n", "", ""},
      {"nickname checked first", repeat("a", 33), "bad", "昵称最多 32 个字。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto r = save_local_profile(dir.path(), " u@h.test ", row.nickname, row.avatar);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value().is_null());
      EXPECT_EQ(mode_of(dir / "local-profile.json"), 0600u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.error);
      EXPECT_FALSE(std::filesystem::exists(dir / "local-profile.json"));
    }
  }
}

TEST(SaveLocalProfile, WritesTrimmedFieldsAndReplacesAnotherAccount) {
  TempDir dir;
  ASSERT_TRUE(save_local_profile(dir.path(), " a@h.test ", "  小明 ", "").ok());
  EXPECT_EQ(read_file(dir / "local-profile.json"),
            "{\n  \"v\": 1,\n  \"email\": \"a@h.test\",\n  \"nickname\": \"小明\",\n"
            "  \"avatar_data_url\": \"\"\n}");
  // The folder holds a single profile, so saving for another e-mail overwrites the first account's
  // record.
  ASSERT_TRUE(save_local_profile(dir.path(), "b@h.test", "B", "data:image/png;base64,AA").ok());
  // The reply names the avatar avatarDataUrl, where the file has avatar_data_url, and it leaves
  // out the version.
  EXPECT_EQ(load_local_profile(dir.path()),
            (nlohmann::ordered_json{{"email", "b@h.test"},
                                    {"nickname", "B"},
                                    {"avatarDataUrl", "data:image/png;base64,AA"}}));
}

// A refused record yields nothing at all: with a duplicate key or a wrong type even the valid
// e-mail is dropped. Only nickname and avatar may be missing.
TEST(LoadLocalProfile, ReadingRules) {
  struct Row {
    const char* name;
    std::string content;
    LocalProfile want;
  } rows[] = {
      {"full",
       R"({"v":1,"email":"e","nickname":"n","avatar_data_url":"data:image/x"})",
       {"e", "n", "data:image/x"}},
      {"optionals missing", R"({"v":1,"email":"e"})", {"e", "", ""}},
      {"array form", R"([1,"e","n"])", {"e", "n", ""}},
      {"v 2", R"({"v":2,"email":"e","nickname":"n"})", {}},
      {"email missing", R"({"v":1,"nickname":"n"})", {}},
      {"text after the value", R"({"v":1,"email":"e"}])", {}},
      {"duplicate key", R"({"v":1,"email":"e","email":"f"})", {}},
      {"wrong type", R"({"v":1,"email":"e","nickname":3})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "local-profile.json", row.content);
    EXPECT_EQ(read_local_profile(dir.path()), row.want);
  }
  // A folder without a file gives the same empty texts, with all three keys still present.
  TempDir empty;
  EXPECT_EQ(load_local_profile(empty.path()),
            (nlohmann::ordered_json{{"email", ""}, {"nickname", ""}, {"avatarDataUrl", ""}}));
}

TEST(SaveLocalProfile, FolderFailureIsTheIoText) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto r = save_local_profile(dir / "file", "e", "n", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace vorla::desktop

#include "tunhelper/copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_root.hpp"

namespace vorla::tunhelper::copy {
namespace {

using testing::TestRoot;
namespace fsys = std::filesystem;

std::string name_of(const Status<CopyError>& s) { return s ? "ok" : to_text(s.error()); }
template <class T>
std::string name_of(const Result<T, CopyError>& r) {
  return r ? "ok" : to_text(r.error());
}

TEST(HelperCopyRead, SymlinkAtEachComponentIsRefused) {
  TestRoot root("copy-symlink");
  const std::string real = root / "real";
  testing::write_file(real + "/a/b/c/file", "payload");
  const std::string parts[] = {"a", "a/b", "a/b/c", "a/b/c/file"};
  for (const auto& part : parts) {
    SCOPED_TRACE(part);
    // A tree that mirrors the real one, with the component `part` replaced by a link into it.
    const std::string base = root / ("link-" + std::to_string(&part - parts));
    fsys::create_directories(fsys::path(base + "/" + part).parent_path());
    fsys::create_symlink(real + "/" + part, base + "/" + part);
    std::string rest = std::string("a/b/c/file").substr(part.size());
    EXPECT_EQ(name_of(read_regular_nofollow(base + "/" + part + rest)), "Symlink");
    EXPECT_EQ(name_of(assert_no_symlink_components(base + "/" + part + rest)), "Symlink");
  }
  auto ok = read_regular_nofollow(real + "/a/b/c/file");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "payload");
}

TEST(HelperCopyRead, RefusalsInOrder) {
  TestRoot root("copy-read");
  testing::write_file(root / "file", "x");
  fsys::create_directories(root / "dir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  struct Row {
    const char* name;
    std::string path;
    const char* expected;
  };
  const Row rows[] = {
      {"dollar before anything", root / "$x", "Meta"},
      {"backquote", root / "`x`", "Meta"},
      {"relative", "relative/file", "Escape"},
      {"dot dot", root / "dir/../file", "Escape"},
      {"missing", root / "missing", "Io"},
      {"folder", root / "dir", "NotFile"},
      {"named pipe does not block", root / "fifo", "NotFile"},
      {"regular", root / "file", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_of(read_regular_nofollow(row.path)), row.expected);
  }
  EXPECT_EQ(name_of(read_regular_nofollow(root / "file", 0)), "Io");  // over the cap
}

TEST(HelperCopyWrite, ReplacesCreatesAndRefuses) {
  TestRoot root("copy-write");
  const std::string target = root / "out/deeper/file";
  ASSERT_TRUE(write_regular_nofollow(target, "one").ok());  // creates the missing folders
  ::chmod(target.c_str(), 0700);
  ASSERT_TRUE(write_regular_nofollow(target, "two").ok());
  EXPECT_EQ(testing::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  ASSERT_TRUE(write_regular_nofollow(root / "empty", "").ok());
  EXPECT_EQ(fsys::file_size(root / "empty"), 0u);

  fsys::create_directories(root / "adir");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "adir", "x")), "NotFile");
  testing::write_file(root / "victim", "keep");
  fsys::create_symlink(root / "victim", root / "link");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "link", "x")), "Symlink");
  EXPECT_TRUE(fsys::is_symlink(root / "link"));
  EXPECT_EQ(testing::read_file(root / "victim"), "keep");
  fsys::create_directory_symlink(root / "adir", root / "dirlink");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "dirlink/f", "x")), "Symlink");
  EXPECT_FALSE(fsys::exists(root / "adir/f"));
  EXPECT_EQ(name_of(write_regular_nofollow("rel/f", "x")), "Escape");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "a|b", "x")), "Meta");
}

TEST(HelperCopyError, EveryMemberHasItsName) {
  const char* names[] = {"Symlink", "Escape", "Meta", "NotFile", "Io"};
  std::size_t i = 0;
  for (CopyError e : kAllCopyErrors) EXPECT_STREQ(to_text(e), names[i++]);
  EXPECT_EQ(i, std::size(names));
}

}  // namespace
}  // namespace vorla::tunhelper::copy

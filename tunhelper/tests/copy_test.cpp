/*
 * Tests the file reads and writes that refuse symbolic links, on real files below a temporary
 * root. name_of reduces each result to "ok" or the error's name, so the tables can state which
 * refusal wins when several would fit. The tests cover links at each depth of a path, a folder
 * that is swapped for a link while it is being read, and the modes of written files and created
 * folders under different umasks.
 */
#include "tunhelper/copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_root.hpp"

namespace vorla::tunhelper::copy {
namespace {

using testing::TestRoot;
namespace fsys = std::filesystem;

std::string name_of(const Status<CopyError>& s) { return s ? "ok" : to_text(s.error()); }
// Reads return their bytes in a Result and writes only a Status, hence the two overloads.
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
    // `part` has to be a reference into `parts`, because its address gives the index that names
    // the tree.
    SCOPED_TRACE(part);
    // A tree that mirrors the real one, with the component `part` replaced by a link into it.
    const std::string base = root / ("link-" + std::to_string(&part - parts));
    // Only the folders above the link are made; the link itself must not exist yet.
    fsys::create_directories(fsys::path(base + "/" + part).parent_path());
    fsys::create_symlink(real + "/" + part, base + "/" + part);
    // What is left below the link. For "a/b" this is "/c/file", for the whole path it is empty and
    // the link is the file itself.
    std::string rest = std::string("a/b/c/file").substr(part.size());
    // The path leads to a readable file, so only the check for links can refuse it.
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
  // Forbidden characters are found before the file is looked up: $x does not exist and still gives
  // Meta, not Io. dir/../file would reach an existing file, so its Escape comes from the spelling
  // alone. Opening a pipe for reading normally waits for a writer, and this one has none, so a
  // blocking open would hang the test.
  const Row rows[] = {
      {"dollar before anything", root / "$x", "Meta"},
      // The system calls would stop at the NUL and open the file before it.
      {"NUL then more", root / "file" + std::string(1, '\0') + ".yaml", "Meta"},
      {"NUL at the end", root / "file" + std::string(1, '\0'), "Meta"},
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
  // The second argument limits the size in bytes and the file holds one. Too large a file is
  // refused as Io, not cut short.
  EXPECT_EQ(name_of(read_regular_nofollow(root / "file", 0)), "Io");  // over the cap
  ::chmod((root / "file").c_str(), 0640);
  auto read = read_regular_file(root / "file");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->owner, ::geteuid());
  // Permission bits only, without the file type bits that st_mode also carries.
  EXPECT_EQ(read->mode, 0640u);
}

// A caller swaps its own folder and a link to a root-only folder back and forth while root reads
// a file below it: the read gets the caller's file or a refusal, never the root-only one.
TEST(HelperCopyRead, FolderSwappedForALinkDuringTheReadIsNeverFollowed) {
  TestRoot root("copy-swap");
  testing::write_file(root / "user/config.yaml", "the caller's own");
  testing::write_file(root / "secret/config.yaml", "root only", 0600);
  ::chmod((root / "secret").c_str(), 0700);
  std::filesystem::create_directory_symlink(root / "secret", root / "link");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps both names in one step, so user/config.yaml leads by turns to the
  // caller's file and, through the link, to the secret one. There is no moment at which `user` is
  // missing.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (root / "user").c_str(), AT_FDCWD, (root / "link").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int own = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    // A check of the path followed by a separate open by name could see the folder first and the
    // link afterwards; many rounds give such a gap the chance to show.
    auto r = read_regular_nofollow(root / "user/config.yaml");
    if (!r) {
      ++refused;
    } else if (*r == "root only") {
      ++leaked;
    } else {
      ++own;
    }
  }
  // The thread uses `root` and `stop` by reference and must be joined before they go out of scope;
  // destroying a joinable std::thread also ends the process.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(own + refused, 0);
}

TEST(HelperCopyWrite, ReplacesCreatesAndRefuses) {
  TestRoot root("copy-write");
  const std::string target = root / "out/deeper/file";
  ASSERT_TRUE(write_regular_nofollow(target, "one").ok());  // creates the missing folders
  ::chmod(target.c_str(), 0700);
  {
    // The old file has mode 0700 and this umask would cut a new 0644 file to 0600. The 0644
    // expected below shows that neither decides the result.
    testing::ScopedUmask mask(077);
    ASSERT_TRUE(write_regular_nofollow(target, "two").ok());
  }
  EXPECT_EQ(testing::read_file(target), "two");
  EXPECT_EQ(testing::mode_of(target), 0644u);  // whatever the umask
  // A replaced file takes the mode of this call, so a public file can become a private one.
  ASSERT_TRUE(write_regular_nofollow(target, "secret", 0600).ok());
  EXPECT_EQ(testing::mode_of(target), 0600u);

  ASSERT_TRUE(write_regular_nofollow(root / "empty", "").ok());
  EXPECT_EQ(fsys::file_size(root / "empty"), 0u);

  fsys::create_directories(root / "adir");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "adir", "x")), "NotFile");
  testing::write_file(root / "victim", "keep");
  fsys::create_symlink(root / "victim", root / "link");
  // The link is neither followed nor replaced: it is still a link afterwards, and its target keeps
  // its text.
  EXPECT_EQ(name_of(write_regular_nofollow(root / "link", "x")), "Symlink");
  EXPECT_TRUE(fsys::is_symlink(root / "link"));
  EXPECT_EQ(testing::read_file(root / "victim"), "keep");
  fsys::create_directory_symlink(root / "adir", root / "dirlink");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "dirlink/f", "x")), "Symlink");
  EXPECT_FALSE(fsys::exists(root / "adir/f"));
  EXPECT_EQ(name_of(write_regular_nofollow("rel/f", "x")), "Escape");
  EXPECT_EQ(name_of(write_regular_nofollow(root / "a|b", "x")), "Meta");
  // Cut at the NUL, this path would be `victim` itself, so the read below also proves that it was
  // not overwritten.
  EXPECT_EQ(name_of(write_regular_nofollow(root / "victim" + std::string(1, '\0') + "x", "x")),
            "Meta");
  EXPECT_EQ(testing::read_file(root / "victim"), "keep");
}

TEST(HelperCopyWrite, CreatedFoldersHaveTheirModeWhateverTheUmask) {
  TestRoot root("copy-folder-modes");
  // With mask 0 a plain mkdir with 0777 would leave folders open to everyone, with 077 it would
  // close them to others. Both have to end at 0755.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // to_string prints decimal, so mask 077 gives the folder m63.
    const std::string top = root / ("m" + std::to_string(mask));
    {
      testing::ScopedUmask scoped(mask);
      ASSERT_TRUE(write_regular_nofollow(top + "/a/b/file", "x").ok());
    }
    EXPECT_EQ(testing::mode_of(top), 0755u);
    EXPECT_EQ(testing::mode_of(top + "/a"), 0755u);
    EXPECT_EQ(testing::mode_of(top + "/a/b"), 0755u);
  }
}

TEST(HelperCopyError, EveryMemberHasItsName) {
  // Same order as kAllCopyErrors; the count at the end catches a list that became shorter.
  const char* names[] = {"Symlink", "Escape", "Meta", "NotFile", "Io"};
  std::size_t i = 0;
  for (CopyError e : kAllCopyErrors) EXPECT_STREQ(to_text(e), names[i++]);
  EXPECT_EQ(i, std::size(names));
}

}  // namespace
}  // namespace vorla::tunhelper::copy

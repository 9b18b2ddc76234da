// The subscription cache on real files: what the writer refuses, what the reader counts as absent,
// and a round trip that keeps the text exactly.
#include "desktop/prefetch/subscription_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using vorla::testsupport::mode_of;
using vorla::testsupport::read_file;
using vorla::testsupport::write_file;
using TestDir = vorla::testsupport::TempDir;

// The writer trims only to decide whether the text is blank and then stores the original, so the
// leading newline and the trailing empty line must come back unchanged.
TEST(SubscriptionCache, RoundTripKeepsTheTextUntrimmedInAPrivateFile) {
  TestDir tmp;
  const fs::path data = tmp / "nested/data";  // missing with its parent
  const std::string text = "\n proxies:\n  - {name: \"香港 01\", type: ss}\n\n";
  ASSERT_TRUE(write_subscription_cache(data, text));
  EXPECT_EQ(read_file(data / "subscribe-cache.yaml"), text);
  EXPECT_EQ(mode_of(data / "subscribe-cache.yaml"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(read_subscription_cache(data), text);

  // This text is shorter than the first, so bytes left over from the earlier file would show up in
  // the read.
  ASSERT_TRUE(write_subscription_cache(data, "proxies: []"));  // replaced whole
  EXPECT_EQ(read_subscription_cache(data), "proxies: []");
}

// Both refusals come before the writer touches the folder. The rows can therefore share one
// directory, and the accepted write has to follow the loop, because it creates the file whose
// absence each row checks.
TEST(SubscriptionCache, WriterRefusals) {
  TestDir tmp;
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  } rows[] = {
      {"empty", "", "订阅缓存是空的。"},
      {"white space only", " \n\t\r\u3000", "订阅缓存是空的。"},
      {"one byte over 8 MiB", std::string(kMaxSubscriptionCacheBytes + 1, 'a'), "订阅缓存太大。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status<std::string> w = write_subscription_cache(tmp.path(), row.text);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), row.error);
    EXPECT_FALSE(fs::exists(tmp / "subscribe-cache.yaml"));
  }
  // Exactly 8 MiB is a subscription.
  EXPECT_TRUE(write_subscription_cache(tmp.path(), std::string(kMaxSubscriptionCacheBytes, 'a')));
}

// Each of the writer's two steps fails once here: first preparing the folder, which cannot be
// created beneath a regular file, then writing the file itself.
TEST(SubscriptionCache, WriterPassesOnFolderAndFileErrors) {
  TestDir tmp;
  write_file(tmp / "file", "x");
  Status<std::string> under_file = write_subscription_cache(tmp / "file/data", "proxies: []");
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find("(os error"), std::string::npos) << under_file.error();

  // The cache's own name taken by a folder: the private-file writer's rename fails.
  fs::create_directories(tmp / "data/subscribe-cache.yaml/inside");
  Status<std::string> taken = write_subscription_cache(tmp / "data", "proxies: []");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("(os error"), std::string::npos) << taken.error();
}

// The bytes are written directly, since the writer would refuse the blank and oversized rows. At
// the size limit, 128 pieces of 64 KiB fill exactly 8 MiB and the reader tries once more: getting
// nothing keeps the text, getting one further byte rejects it.
TEST(SubscriptionCache, ReaderCountsUnusableFilesAsAbsent) {
  struct Row {
    const char* name;
    std::string bytes;
    bool usable;
  } rows[] = {
      {"empty", "", false},
      {"spaces and line ends", "  \n\r\n \t", false},
      {"not UTF-8", "proxies: [\xff]\n", false},
      {"exactly 8 MiB", std::string(kMaxSubscriptionCacheBytes, 'a'), true},
      {"one byte more", std::string(kMaxSubscriptionCacheBytes + 1, 'a'), false},
      {"text with blanks around it", "  a: 1\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder per row keeps one row's file from answering for another.
    TestDir tmp;
    write_file(tmp / "subscribe-cache.yaml", row.bytes);
    std::optional<std::string> read = read_subscription_cache(tmp.path());
    EXPECT_EQ(read.has_value(), row.usable);
    if (read) {
      // Blanks around usable text are kept, as trimming serves only the blank check.
      EXPECT_EQ(*read, row.bytes);
    }
  }
  TestDir none;
  EXPECT_FALSE(read_subscription_cache(none.path()));
  fs::create_directories(none / "subscribe-cache.yaml");  // a folder of that name
  // Whether the open or the first read fails on a folder, the reader ends with no text and reports
  // no cache.
  EXPECT_FALSE(read_subscription_cache(none.path()));
}

}  // namespace
}  // namespace vorla::desktop

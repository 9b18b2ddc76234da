// The framework's GTK-free work over a context: the start-page fallback of the asset lookup on a
// small table of our own, and the opener scope's pattern matching.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "host/context.hpp"

namespace vorla::host {
namespace {

// Compresses into a buffer sized for the worst case; the encoder then sets size to the bytes
// written, and the rest is cut off.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A sorted table over the given files; owns the compressed bytes.
class Table {
 public:
  // The map iterates in key order, which is what makes the table sorted.
  explicit Table(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
      keys_.push_back(path);
      data_.push_back(brotli(text));
    }
    // A second loop, because entries point into the stored buffers: both vectors must have stopped
    // growing before any address is taken.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], data_[i].data(), data_[i].size()});
    }
  }
  // Valid only while the Table lives, so the tests keep it in a named variable.
  std::span<const EmbeddedAsset> span() const { return entries_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<EmbeddedAsset> entries_;
};

TEST(ServeAsset, LookupOrderAndStartPageFallback) {
  Table table({{"/about.html", "about"},
               {"/docs/index.html", "docs"},
               {"/index.html", "start"},
               {"/a b.css", "spaced"}});
  struct Row {
    const char* name;
    const char* request;
    const char* body;
    const char* mime;
  };
  // The two ".html" rows show the added suffixes: "/about" finds "/about.html", and "/docs/" finds
  // "/docs/index.html". "/a%2" matches no file and ends at the start page.
  const Row rows[] = {
      {"empty is the start page", "", "start", "text/html"},
      {"root", "/", "start", "text/html"},
      {"path + .html", "/about", "about", "text/html"},
      {"path + /index.html", "/docs/", "docs", "text/html"},
      {"one trailing slash dropped", "/about.html/", "about", "text/html"},
      {"percent escapes decoded", "/a%20b.css", "spaced", "text/css"},
      {"broken escape kept", "/a%2", "start", "text/html"},
      {"unknown path", "/nothing/here.js", "start", "text/html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto served = serve_asset(table.span(), row.request);
    // Stops the test here on an empty result, since the next lines dereference it.
    ASSERT_TRUE(served);
    EXPECT_EQ(served->bytes, row.body);
    EXPECT_EQ(served->mime_type, row.mime);
  }
  // Without "/index.html" there is nothing to fall back to, so an unknown path gives no asset
  // while an exact one is still served.
  Table no_start(std::map<std::string, std::string>{{"/x.js", "x"}});
  EXPECT_FALSE(serve_asset(no_start.span(), "/y"));
  EXPECT_EQ(serve_asset(no_start.span(), "/x.js")->mime_type, "text/javascript");
}

TEST(OpenerScope, PatternsAndDenyFirst) {
  OpenerScope scope{{"https://*", "mailto:*"}, {"https://blocked.test/*"}};
  EXPECT_TRUE(opener_scope_allows(scope, "https://a.test/x?y"));
  // The "*" may match nothing, so the bare scheme is enough.
  EXPECT_TRUE(opener_scope_allows(scope, "mailto:"));
  EXPECT_FALSE(opener_scope_allows(scope, "https://blocked.test/page"));
  EXPECT_FALSE(opener_scope_allows(scope, "http://a.test"));
  // Patterns must match from the first character; a leading space is not skipped.
  EXPECT_FALSE(opener_scope_allows(scope, " https://a.test"));
}

}  // namespace
}  // namespace vorla::host

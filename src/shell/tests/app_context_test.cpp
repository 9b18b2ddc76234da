// The generated context: window "main", the permission lists with the opener scope, and the
// embedded front end served through the framework's lookup.
#include "desktop/shell/app_context.hpp"

#include <gtest/gtest.h>

namespace vorla::desktop {
namespace {

TEST(AppContext, WindowAndIdentity) {
  const host::Context c = build_generated_context();
  EXPECT_EQ(c.product_name, "Vorlanix");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.identifier, "net.vorlane.client");
  // ASSERT rather than EXPECT, because windows[0] below is only valid when the list has an entry.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vorlanix");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(414, 860));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(360, 640));
  EXPECT_TRUE(w.center);
}

TEST(AppContext, PermissionsAndOpenerScope) {
  const host::Context c = build_generated_context();
  ASSERT_EQ(c.capabilities.size(), 1u);
  // Pins the size of the whole list, so a permission gained or lost fails here even if none of the
  // checks below names it.
  EXPECT_EQ(c.capabilities[0].permissions.size(), 94u);
  EXPECT_TRUE(host::is_permitted(c, "main", "core:window:allow-title"));
  EXPECT_TRUE(host::is_permitted(c, "main", "opener:allow-open-url"));
  // The main window may read its title but not set it.
  EXPECT_FALSE(host::is_permitted(c, "main", "core:window:allow-set-title"));
  EXPECT_FALSE(host::is_permitted(c, "main", "core:window:allow-close"));
  // The permission granted to "main" above is refused here, which shows that grants depend on the
  // window's label.
  EXPECT_FALSE(host::is_permitted(c, "other", "core:window:allow-title"));
  // The scope is wider than cmd_open_https, which takes only http and https: mail and telephone
  // links pass here too.
  for (const char* url : {"https://a.test/x", "http://a.test", "mailto:a@b.test", "tel:+1"}) {
    EXPECT_TRUE(host::opener_scope_allows(c.opener_scope, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://a.test", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(host::opener_scope_allows(c.opener_scope, url)) << url;
  }
}

TEST(AppContext, ServesTheEmbeddedFrontEnd) {
  const host::Context c = build_generated_context();
  // A request and the asset path expected to answer it; the two differ where the lookup falls back
  // or decodes.
  struct Row {
    const char* name;
    const char* request;
    const char* key;
    const char* mime;
  };
  // A missing asset gives the start page rather than an error, and the MIME type follows what is
  // served: "/flags/zz.svg" comes back as text/html. In the last row %2D decodes to a hyphen
  // before the lookup, so it finds the same stylesheet as the second row.
  const Row rows[] = {
      {"root", "/", "/index.html", "text/html"},
      {"stylesheet", "/assets/index-Ce2KiWcG.css", "/assets/index-Ce2KiWcG.css", "text/css"},
      {"script", "/assets/index-CQA9YSTq.js", "/assets/index-CQA9YSTq.js", "text/javascript"},
      {"png", "/brand.png", "/brand.png", "image/png"},
      {"flag fallback", "/flags/other.svg", "/flags/other.svg", "image/svg+xml"},
      {"unknown flag gives the start page", "/flags/zz.svg", "/index.html", "text/html"},
      {"route gives the start page", "/settings", "/index.html", "text/html"},
      {"percent escapes", "/assets/index%2DCe2KiWcG.css", "/assets/index-Ce2KiWcG.css", "text/css"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto served = host::serve_asset(c.assets, row.request);
    // Stops the test at the first request without an answer, since the next lines dereference it;
    // the trace above names the row.
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, row.key);
    EXPECT_EQ(served->mime_type, row.mime);
  }
  auto page = host::serve_asset(c.assets, "/");
  // Looks into the bytes themselves, so a correct path with the wrong content would still fail.
  EXPECT_NE(page->bytes.find("<title>Vorlanix</title>"), std::string::npos);
}

}  // namespace
}  // namespace vorla::desktop

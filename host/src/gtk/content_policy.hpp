// The Content-Security-Policy that the app:// scheme sends with every response. The page shows
// texts of the service; this policy keeps one missed escape from ever running script: scripts
// and stylesheets only from the page itself (no inline script, no style attribute in markup),
// images from the page, data: (the local avatar) and blob: (the avatar being shrunk), and no
// other network use, frame, form target or base URL. The bridge and opener scripts are user
// scripts of the web view, which the policy does not govern.
//
// The page tests send the same text (ui/tests/support/server.js reads it from here), so keep it
// one string of adjacent literals.
#pragma once

namespace vorla::host::gtk {

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace vorla::host::gtk

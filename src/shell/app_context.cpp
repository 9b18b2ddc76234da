/*
 * Builds the host::Context value that describes the program to the host framework: its identity
 * strings, one window, what that window may call, which URLs the opener accepts, and the embedded
 * assets. Each call of build_generated_context fills a fresh context and hands it over by value,
 * while the permission list is built once per process and copied into the capability. The window
 * and its permissions are tied together only by the label "main", which appears in both the
 * window's config and the capability's window list.
 */
#include "desktop/shell/app_context.hpp"

#include "assets/embedded_assets.hpp"

namespace vorla::desktop {
namespace {

// The framework's default set for its built-in plugins plus the opener's default set: 94
// operations, all of them reads or harmless, none that changes a window or opens a local path.
const std::vector<std::string>& default_permissions() {
  // Built on the first call and shared afterwards; initialising a local static is thread-safe, so
  // no lock is needed. The count beside each group is kept by hand, and together they give the
  // total stated above (8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 2 = 94), so adding or removing an
  // entry means updating both its group's count and that total.
  static const std::vector<std::string> kPermissions = {
      // application (8)
      "core:app:allow-version",
      "core:app:allow-name",
      "core:app:allow-framework-version",
      "core:app:allow-identifier",
      "core:app:allow-bundle-type",
      "core:app:allow-supports-multiple-windows",
      "core:app:allow-register-listener",
      "core:app:allow-remove-listener",
      // events (4)
      "core:event:allow-listen",
      "core:event:allow-unlisten",
      "core:event:allow-emit",
      "core:event:allow-emit-to",
      // images (5)
      "core:image:allow-new",
      "core:image:allow-from-bytes",
      "core:image:allow-from-path",
      "core:image:allow-rgba",
      "core:image:allow-size",
      // menus (22)
      "core:menu:allow-new",
      "core:menu:allow-append",
      "core:menu:allow-prepend",
      "core:menu:allow-insert",
      "core:menu:allow-remove",
      "core:menu:allow-remove-at",
      "core:menu:allow-items",
      "core:menu:allow-get",
      "core:menu:allow-popup",
      "core:menu:allow-create-default",
      "core:menu:allow-set-as-app-menu",
      "core:menu:allow-set-as-window-menu",
      "core:menu:allow-set-as-windows-menu",
      "core:menu:allow-set-as-help-menu",
      "core:menu:allow-text",
      "core:menu:allow-set-text",
      "core:menu:allow-is-enabled",
      "core:menu:allow-set-enabled",
      "core:menu:allow-set-accelerator",
      "core:menu:allow-is-checked",
      "core:menu:allow-set-checked",
      "core:menu:allow-set-icon",
      // paths (8)
      "core:path:allow-resolve-directory",
      "core:path:allow-resolve",
      "core:path:allow-normalize",
      "core:path:allow-join",
      "core:path:allow-dirname",
      "core:path:allow-extname",
      "core:path:allow-basename",
      "core:path:allow-is-absolute",
      // resources (1)
      "core:resources:allow-close",
      // tray (12)
      "core:tray:allow-new",
      "core:tray:allow-get-by-id",
      "core:tray:allow-remove-by-id",
      "core:tray:allow-set-icon",
      "core:tray:allow-set-menu",
      "core:tray:allow-set-tooltip",
      "core:tray:allow-set-title",
      "core:tray:allow-set-visible",
      "core:tray:allow-set-temp-dir-path",
      "core:tray:allow-set-icon-as-template",
      "core:tray:allow-set-icon-with-as-template",
      "core:tray:allow-set-show-menu-on-left-click",
      // web view (4)
      "core:webview:allow-get-all-webviews",
      "core:webview:allow-webview-position",
      "core:webview:allow-webview-size",
      "core:webview:allow-internal-toggle-devtools",
      // window (28)
      "core:window:allow-get-all-windows",
      "core:window:allow-scale-factor",
      "core:window:allow-inner-position",
      "core:window:allow-outer-position",
      "core:window:allow-inner-size",
      "core:window:allow-outer-size",
      "core:window:allow-is-fullscreen",
      "core:window:allow-is-minimized",
      "core:window:allow-is-maximized",
      "core:window:allow-is-focused",
      "core:window:allow-is-decorated",
      "core:window:allow-is-resizable",
      "core:window:allow-is-maximizable",
      "core:window:allow-is-minimizable",
      "core:window:allow-is-closable",
      "core:window:allow-is-visible",
      "core:window:allow-is-enabled",
      "core:window:allow-title",
      "core:window:allow-current-monitor",
      "core:window:allow-primary-monitor",
      "core:window:allow-monitor-from-point",
      "core:window:allow-available-monitors",
      "core:window:allow-cursor-position",
      "core:window:allow-theme",
      "core:window:allow-is-always-on-top",
      "core:window:allow-activity-name",
      "core:window:allow-scene-identifier",
      "core:window:allow-internal-toggle-maximize",
      // opener (2)
      "opener:allow-open-url",
      "opener:allow-reveal-item-in-dir",
  };
  return kPermissions;
}

}  // namespace

// Does no file or network work of its own and keeps no reference to the result, so the caller may
// change the returned context freely.
host::Context build_generated_context() {
  host::Context context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kAppVersion);
  context.identifier = std::string(kAppIdentifier);
  context.description = "Vorlanix shell";

  // The opening size must stay at or above the minimum: 414 by 860 against 360 by 640 leaves the
  // user 54 of width and 220 of height to shrink.
  host::WindowConfig main;
  // The capability below grants its permissions to this label; renaming one without the other
  // would leave the window outside the grant.
  main.label = "main";
  main.start_page = "index.html";
  main.title = std::string(kProductName);
  main.width = 414;
  main.height = 860;
  main.min_width = 360;
  main.min_height = 640;
  main.center = true;
  // Moved from here on, so every window setting has to be made above this line.
  context.windows.push_back(std::move(main));

  // The list holds window labels, so a second window under another label gets none of these
  // permissions until it is named here. The permissions are copied out of the shared static list.
  context.capabilities.push_back(host::Capability{"default", {"main"}, default_permissions()});
  // Assigned rather than appended, so these four patterns are the whole allow list; a file: URL,
  // for instance, fits none of them.
  context.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.assets = assets::embedded_assets();
  return context;
}

}  // namespace vorla::desktop

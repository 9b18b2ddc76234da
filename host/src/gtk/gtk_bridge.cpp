// The host bridge: the page scripts and the routing of their messages. A message of kind "invoke"
// goes to the program's invoke handler, except names beginning "plugin:", which are the
// framework's own operations and are checked against the window's permission list.
#include "gtk_internal.hpp"

namespace vorla::host::gtk {
namespace {

// One framework operation the bridge exposes and the permission it needs.
struct FrameworkOperation {
  // Compared with the whole command string, so the part before the bar counts too.
  std::string_view name;
  // Looked up as an exact string in the capabilities that name the calling window; no wildcard
  // applies here.
  std::string_view permission;
};

// An operation needs both a row here and a branch in framework_operation. A name without a row is
// answered as not found before any permission is looked at.
constexpr FrameworkOperation kOperations[] = {
    {"plugin:app|name", "core:app:allow-name"},
    {"plugin:app|version", "core:app:allow-version"},
    {"plugin:app|identifier", "core:app:allow-identifier"},
    {"plugin:window|title", "core:window:allow-title"},
    {"plugin:window|set_title", "core:window:allow-set-title"},
    {"plugin:window|inner_size", "core:window:allow-inner-size"},
    {"plugin:window|theme", "core:window:allow-theme"},
    {"plugin:opener|open_url", "opener:allow-open-url"},
};

}  // namespace

// Builds the page script by splicing the key between two raw literals without escaping, so the key
// must hold no quote, backslash or line break. In the page, postMessage gives a promise of the
// envelope text: {"ok":true,"value":"light"} resolves to "light", while an envelope with ok false
// throws its error text. A second run in the same page returns at once because vorlaHost is
// already defined.
std::string bridge_script(const std::string& invoke_key) {
  // The key lives only in this closure; the page sees invoke() and nothing else.
  return R"JS((() => {
  if (window.vorlaHost) return;
  const key = ")JS" + invoke_key + R"JS(";
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vorlaHost;
  if (!channel) return;
  const send = (name, args) => channel.postMessage(JSON.stringify({
    key, kind: "invoke", cmd: String(name), args: args === undefined ? {} : args,
  })).then((text) => {
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }, (err) => { throw String(err && err.message ? err.message : err); });
  Object.defineProperty(window, "vorlaHost", {
    value: Object.freeze({ invoke: (name, args) => send(name, args) }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";
}

// Sends a left click on a link to the opener when the link has target "_blank" or Ctrl or Shift is
// held. A plain click on an ordinary link returns early and navigates as usual. The composed path
// is searched first because it also shows anchors inside open shadow trees. preventDefault comes
// after every check, so a link the script declines keeps its normal behaviour.
std::string opener_script() {
  // Runs after the page's own handlers (window, bubble phase), so a cancelled click stays so.
  return R"JS((() => {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    const link = path.find((n) => n instanceof HTMLAnchorElement) ||
        (event.target instanceof Element ? event.target.closest("a") : null);
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    if (!window.vorlaHost) return;
    event.preventDefault();
    window.vorlaHost.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();)JS";
}

// Picks the route for one message and answers through the reply. The channel behind the reply
// accepts the first answer and drops later ones, which is why the fallback rejections below need
// no check of their own.
void GtkApp::handle_message(MainWindow& window, const std::string& kind,
                            const std::string& command, nlohmann::json args, InvokeReply reply) {
  if (kind != "invoke") {
    reply.reject("unknown bridge message `" + kind + "`");
    return;
  }
  // Tested before the handler, so the program's handler never sees these names, and they work even
  // when no handler is set.
  if (command.starts_with("plugin:")) {
    framework_operation(window, command, args, reply);
    return;
  }
  if (!handler_) {
    reply.reject(command_not_found_text(command));
    return;
  }
  InvokeCall call{command, std::move(args), reply, *this};
  bool handled = false;
  // An exception becomes a rejection here, so the page gets an answer and nothing unwinds into the
  // caller. If the handler had answered before it threw, that first answer stands.
  try {
    handled = handler_(call);
  } catch (...) {
    reply.reject(std::string(kTaskFailedText));
    return;
  }
  if (!handled) reply.reject(command_not_found_text(command));
}

// Works in a fixed order: find the row, check that the opener is enabled, check the permission,
// then run the branch. The branches rely on this and check no permission themselves.
void GtkApp::framework_operation(MainWindow& window, const std::string& command,
                                 const nlohmann::json& args, const InvokeReply& reply) {
  const FrameworkOperation* op = nullptr;
  for (const auto& candidate : kOperations) {
    if (candidate.name == command) op = &candidate;
  }
  // With the opener disabled, its command gets the same answer as an unknown name, whatever the
  // window's permissions are. This test also guards the use of op below.
  if (!op || (command.starts_with("plugin:opener|") && !opener_)) {
    reply.reject(command_not_found_text(command));
    return;
  }
  // The label decides, so the same command can be allowed in one window and refused in another.
  if (!is_permitted(context_, window.label(), op->permission)) {
    reply.reject(command + " not allowed. Permissions associated with this command: " +
                 std::string(op->permission));
    return;
  }
  GtkWindow* gw = window.gtk_window();
  if (command == "plugin:app|name") {
    reply.resolve(context_.product_name);
  } else if (command == "plugin:app|version") {
    reply.resolve(context_.version);
  } else if (command == "plugin:app|identifier") {
    reply.resolve(context_.identifier);
  } else if (command == "plugin:window|title") {
    reply.resolve(std::string(gw ? gtk_window_get_title(gw) : ""));
  } else if (command == "plugin:window|inner_size") {
    // Null once the window is destroyed, in which case the answer is 0 by 0. The ordered object
    // keeps width before height in the JSON text.
    GtkWidget* view = GTK_WIDGET(window.web_view());
    nlohmann::ordered_json size;
    size["width"] = view ? gtk_widget_get_allocated_width(view) : 0;
    size["height"] = view ? gtk_widget_get_allocated_height(view) : 0;
    reply.resolve(size);
  } else if (command == "plugin:window|theme") {
    // Reads the same process-wide setting that MainWindow::set_theme writes, so the answer does
    // not depend on which window asks.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    reply.resolve(std::string(dark ? "dark" : "light"));
  } else if (command == "plugin:opener|open_url") {
    // A missing or non-string url turns into an empty string, which leaves the decision and the
    // error text to open_url.
    auto url = args.is_object() && args.contains("url") && args["url"].is_string()
                   ? args["url"].get<std::string>()
                   : std::string();
    auto opened = open_url(url);
    if (opened) {
      // Sent as JSON null, so the page's promise resolves with null.
      reply.resolve(nullptr);
    } else {
      reply.reject(opened.error());
    }
  } else {
    // Listed with a permission that no capability grants (set_title): refused above.
    reply.reject(command_not_found_text(command));
  }
}

}  // namespace vorla::host::gtk

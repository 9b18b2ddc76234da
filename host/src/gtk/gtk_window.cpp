/*
 * Builds a GTK window around a web view and carries bridge messages between its page and the
 * application. A message from the page is checked for origin, shape and key, then handed to
 * GtkApp::handle_message together with a reply channel. The answer may come later or from another
 * thread, so it is packed with its own references and delivered on the main context. Once GTK
 * destroys the window, the widget pointers are null, and the colour and theme setters fail instead
 * of touching dead widgets.
 */
#include <charconv>
#include <cstdio>

#include "base/json_reader.hpp"
#include "gtk_internal.hpp"

namespace vorla::host::gtk {
namespace {

// The page script and the detail of the signal connected in the constructor spell this name out
// again; all three must agree or messages do not arrive.
constexpr const char* kBridgeChannel = "vorlaHost";
constexpr std::string_view kAppOrigin = "app://localhost/";

// Returns a reference that the caller must release; the content manager keeps its own once the
// script is added.
WebKitUserScript* top_frame_script(const std::string& source) {
  // Only pages of the application's own origin get the bridge and the opener script.
  static const gchar* const kAllow[] = {"app://localhost/*", nullptr};
  // Document start puts the bridge in place before the page's own scripts run, so they can call it
  // straight away.
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
}

// Answers one bridge message on the main thread; owns a reference to the reply and its context.
struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  // Kept alive because the answer string has to be created in the context the message came from.
  JSCContext* js;
  std::string envelope;
};

// Runs once per answer: returning G_SOURCE_REMOVE ends the source, and free_answer then releases
// the data.
gboolean deliver_answer(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  JSCValue* value = jsc_value_new_string(pending->js, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

// Registered as the destroy notification, so the references are also released if the source is
// dropped before it runs.
void free_answer(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

// A success payload is already JSON text and goes in as it stands, while an error is plain text
// and is quoted here. For example, (true, "5") gives {"ok":true,"value":5}, but (false, "5") gives
// {"ok":false,"error":"5"}. Bytes that are not UTF-8 are replaced, so dump does not throw on them.
std::string envelope(bool ok, const std::string& payload) {
  if (ok) return "{\"ok\":true,\"value\":" + payload + "}";
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

}  // namespace

// The order counts: the content manager gets its handler and scripts first, the view is then
// created with it because that property can be set only at construction, and the page is loaded
// last so that its first document already has the bridge.
MainWindow::MainWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context,
                       const std::string& bridge_script, const std::string& opener_script,
                       bool automation)
    : app_(app), label_(config.label) {
  // This reference is held until the destructor, so the manager can outlive the view.
  content_ = webkit_user_content_manager_new();
  // The null world name means the page's own script world, where the handler shows up under
  // window.webkit.messageHandlers.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeChannel,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::vorlaHost",
                   G_CALLBACK(&MainWindow::on_script_message), this);
  WebKitUserScript* bridge = top_frame_script(bridge_script);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  // An empty script means no link handling is injected, and clicks keep WebKit's default
  // behaviour.
  if (!opener_script.empty()) {
    WebKitUserScript* opener = top_frame_script(opener_script);
    webkit_user_content_manager_add_script(content_, opener);
    webkit_user_script_unref(opener);
  }

  // The new view has a floating reference that gtk_container_add takes over below. The window then
  // owns the view, and view_ is a plain borrowed pointer.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  // One positive value is enough to set the hint; the other is passed on as it is.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window_, config.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, config.always_on_top ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);

  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + config.start_page).c_str());
  // A hidden window still loads its page, but the focus option is not applied to it.
  if (config.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (config.focus) gtk_window_present(window_);
  }
}

// Disconnecting before the destroy call keeps on_destroy from running, so tearing down the object
// does not report a closed window to the app. If the window was destroyed earlier, window_ is null
// and this part is skipped.
MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) {
    // The handler carries a raw pointer to this object, so it must go even if something else still
    // holds the manager.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (css_) g_object_unref(css_);
}

// Clears the pointers before telling the app, so closed() is already true inside window_closed().
void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_.window_closed();
}

// Returning TRUE on every path tells WebKit that the message was handled and its reply is taken
// care of here.
gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Nothing may escape into WebKit; every message gets exactly one answer.
  try {
    // The address is read for each message, since the view may have navigated since it was
    // created.
    const char* uri = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
    if (!uri || !std::string_view(uri).starts_with(kAppOrigin) || !jsc_value_is_string(message)) {
      webkit_script_message_reply_return_error_message(reply, "invoke refused: not the app page");
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(message);
    // Text that does not parse becomes a JSON null, fails the object test below and gets the same
    // refusal as a wrong key.
    nlohmann::json msg =
        parse_json(raw ? raw : "", JsonRules{DuplicateKey::LastWins, false}).value_or(nullptr);
    g_free(raw);
    // Each type is tested before use because get<std::string>() throws on any other type.
    const bool well_formed = msg.is_object() && msg.contains("key") && msg["key"].is_string() &&
                             msg.contains("kind") && msg["kind"].is_string() &&
                             msg.contains("cmd") && msg["cmd"].is_string();
    if (!well_formed || msg["key"].get<std::string>() != w->app_.invoke_key()) {
      webkit_script_message_reply_return_error_message(reply, "invoke refused: invalid invoke key");
      return TRUE;
    }
    // The answer may come after this callback has returned, so the channel needs its own
    // references to the context and the reply.
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    // The sink drops the captured references at its end, which balances only because InvokeReply
    // calls it exactly once: on the first answer, or with the failure text when the last copy goes
    // away.
    InvokeReply channel([reply, js](bool ok, std::string payload) {
      // Takes a second pair of references, since the captured pair is released below while a
      // queued answer may still be waiting.
      auto* pending = new PendingAnswer{webkit_script_message_reply_ref(reply),
                                        JSC_CONTEXT(g_object_ref(js)), envelope(ok, payload)};
      // Runs at once when called on the main thread, else queued onto it.
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_answer, pending,
                                 &free_answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    // A message without args is passed on as an empty object, not as null.
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    w->app_.handle_message(*w, msg["kind"].get<std::string>(), msg["cmd"].get<std::string>(),
                           std::move(args), std::move(channel));
  } catch (...) {
    // The reply channel (if it was made) answers "task failed" when it goes away.
  }
  return TRUE;
}

// The provider is created and attached on the first call. Later calls load new text into the same
// provider, which replaces the previous rule, so providers do not pile up on the window.
Status<std::string> MainWindow::set_background_color(Rgba color) {
  if (!window_) return fail(std::string("window is closed"));
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // to_chars ignores the process locale: "%.3f" would write "1,000" under a comma locale and the
  // style would be refused.
  char alpha[32];
  // Alpha goes from 0..255 to the 0..1 of CSS with three decimals: 128 / 255.0 is 0.50196 and is
  // written "0.502", and 255 is written "1.000".
  const auto alpha_end =
      std::to_chars(alpha, alpha + sizeof alpha, color.alpha / 255.0, std::chars_format::fixed, 3)
          .ptr;
  const std::string css_text = "window { background-color: rgba(" + std::to_string(color.red) +
                               ", " + std::to_string(color.green) + ", " +
                               std::to_string(color.blue) + ", " +
                               std::string(alpha, alpha_end) + "); }";
  const char* css = css_text.c_str();
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(css_, css, -1, &error)) {
    // The message is copied first because g_clear_error frees it.
    std::string text = error ? error->message : "css refused";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return {};
}

Status<std::string> MainWindow::set_webview_background_color(Rgba color) {
  if (!view_) return fail(std::string("window is closed"));
  // GdkRGBA takes channels from 0 to 1, so 255 becomes 1.0; dividing by 255.0 avoids integer
  // division.
  GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  return {};
}

// Any theme other than Dark clears the preference.
Status<std::string> MainWindow::set_theme(Theme theme) {
  if (!window_) return fail(std::string("window is closed"));
  // GTK 3 keeps the dark preference per process; the program has one window.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == Theme::Dark ? TRUE : FALSE, nullptr);
  return {};
}

}  // namespace vorla::host::gtk

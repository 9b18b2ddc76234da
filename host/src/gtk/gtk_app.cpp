#include <glib-unix.h>
#include <sys/random.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>

#include "content_policy.hpp"
#include "gtk_internal.hpp"

namespace vorla::host {

struct Builder::Options {
  InvokeHandler handler;
  SetupHook setup;
  bool opener = false;
  bool automation = false;
};

Builder::Builder() : options_(std::make_unique<Options>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Options
// type, which the header only declares.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin_opener() {
  options_->opener = true;
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  options_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  options_->setup = std::move(hook);
  return *this;
}
Builder& Builder::allow_automation_for_tests() {
  options_->automation = true;
  return *this;
}

// Moves the handler and the hook out of the options, so a builder serves for one successful build.
// The display check comes first and leaves the options untouched when it fails.
Result<std::unique_ptr<App>, std::string> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(std::string("cannot open the display (is DISPLAY set?)"));
  }
  std::unique_ptr<App> app = std::make_unique<gtk::GtkApp>(
      std::move(context), std::move(options_->handler), std::move(options_->setup),
      options_->opener, options_->automation);
  return app;
}

namespace gtk {
namespace {

// The per-run invoke key: 128 random bits, so only the scripts we inject can call in.
std::string make_invoke_key() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all
    // 16 are filled.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3a adds "3a", and 16 bytes make a key of 32 characters.
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

gboolean on_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // The source stays attached, because run() removes it by its id after the loop; removing it here
  // as well would leave that id stale.
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkApp::GtkApp(Context context, InvokeHandler handler, SetupHook setup, bool opener,
               bool automation)
    : context_(std::move(context)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      opener_(opener),
      automation_(automation),
      invoke_key_(make_invoke_key()) {
  web_context_ = webkit_web_context_new();
  // The callbacks get this object as a plain pointer, so it must keep its address and outlive
  // their use.
  webkit_web_context_register_uri_scheme(web_context_, "app", &GtkApp::serve_app_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(&GtkApp::on_automation_started), this);
  }
}

GtkApp::~GtkApp() {
  // Windows go first: they were built with a reference to this object and on the web context
  // released next.
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

Result<std::filesystem::path, std::string> GtkApp::app_data_dir() const {
  return app_data_dir_for(context_.identifier);
}

Window* GtkApp::window(std::string_view label) {
  for (auto& w : windows_) {
    // Closed windows stay in the list until destruction, so they must be skipped here.
    if (!w->closed() && w->label() == label) return w.get();
  }
  return nullptr;
}

int GtkApp::run(RunEventHandler on_event) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Quitting by signal still runs the exit event, so a connection is cleaned up.
  const guint sources[] = {g_unix_signal_add(SIGTERM, &on_quit_signal, loop_),
                           g_unix_signal_add(SIGINT, &on_quit_signal, loop_),
                           g_unix_signal_add(SIGHUP, &on_quit_signal, loop_)};
  // Start-up is queued rather than called directly, because quit() has no effect on a loop that is
  // not yet running and a setup error has to end it.
  g_idle_add_once(&GtkApp::on_ready, this);
  g_main_loop_run(loop_);
  for (guint id : sources) g_source_remove(id);
  // After a failed setup there is no Exit event, since the program's part never came up.
  if (!setup_failed_ && on_event) {
    try {
      on_event(*this, RunEvent::Exit);
    } catch (...) {
      // The exit clean-up's outcome is discarded either way.
    }
  }
  return status_;
}

void GtkApp::quit(int status) {
  // The status is stored before the loop is told to end, as run() returns it afterwards.
  status_ = status;
  if (loop_) g_main_loop_quit(loop_);
}

void GtkApp::on_ready(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const std::string bridge = bridge_script(app->invoke_key_);
  const std::string opener = app->opener_ ? opener_script() : std::string();
  // The windows exist before the hook runs, so the hook can already find them through window().
  for (const auto& config : app->context_.windows) {
    app->windows_.push_back(std::make_unique<MainWindow>(*app, config, app->web_context_, bridge,
                                                         opener, app->automation_));
  }
  if (!app->setup_) return;
  // The result starts out as a failure, so a hook that throws still ends the program with a text.
  Status<std::string> result = fail(std::string("setup hook failed"));
  try {
    result = app->setup_(*app);
  } catch (...) {
  }
  if (!result) {
    std::cerr << result.error() << std::endl;
    app->setup_failed_ = true;
    app->quit(1);
  }
}

// Ends the program only when no window is left open: with two windows, closing the first returns
// early.
void GtkApp::window_closed() {
  for (auto& w : windows_) {
    if (!w->closed()) return;
  }
  quit(0);
}

void GtkApp::serve_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (uri.starts_with("app://localhost/") || uri == "app://localhost") {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = serve_asset(app->context_.assets, path ? path : "/");
  }
  // Reached for another host, or when serve_asset finds nothing. An unknown path normally does not
  // get here, because it falls back to "/index.html".
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the data, so the asset may go when this function returns, even if the
  // stream is read later.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references; the headers are not released here because the
  // response took them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Gives the session the first window still open instead of creating one, so a test drives the
// program's real page.
WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  for (auto& w : app->windows_) {
    if (!w->closed()) return w->web_view();
  }
  return nullptr;
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view),
                   app);
}

Status<std::string> GtkApp::launch_uri(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return {};
}

Status<std::string> GtkApp::open_url(std::string_view url) {
  // Both refusals come before the thread question, so they hold for every caller.
  if (!opener_) return fail(std::string("the opener plugin is not registered"));
  if (!opener_scope_allows(context_.opener_scope, url)) {
    return fail("url `" + std::string(url) + "` is not allowed by the opener scope");
  }
  std::string target(url);
  // On the main thread the launch must be direct: waiting here for a queued job would block the
  // very loop that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return launch_uri(target);
  // From a task: the launch runs on the main thread and this thread waits for its result.
  struct Job {
    GtkApp* app;
    std::string url;
    std::promise<Status<std::string>> done;
  };
  // The job lives on the heap with its own copy of the URL, because it can outlast this call when
  // the wait below times out. The destroy callback frees it.
  auto* job = new Job{this, std::move(target), {}};
  // The future is taken before the job is handed over; afterwards the job may already be deleted.
  auto result = job->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->app->launch_uri(j->url));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // The limit keeps a task from waiting forever when the main loop is busy or has ended.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return fail(std::string("the opener did not answer"));
  }
  return result.get();
}

}  // namespace gtk
}  // namespace vorla::host

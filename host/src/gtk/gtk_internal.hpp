// Internals of the GTK 3 + WebKitGTK 4.1 backend. GTK main thread only, except where noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/builder.hpp"
#include "host/context.hpp"
#include "host/invoke.hpp"

namespace vorla::host::gtk {

class GtkApp;

// One window with its web view. Owned by GtkApp; the GTK widgets die with the window.
class MainWindow final : public Window {
 public:
  MainWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context,
             const std::string& bridge_script, const std::string& opener_script,
             bool automation);
  ~MainWindow() override;

  std::string label() const override { return label_; }
  Status<std::string> set_background_color(Rgba color) override;
  Status<std::string> set_webview_background_color(Rgba color) override;
  Status<std::string> set_theme(Theme theme) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool closed() const { return window_ == nullptr; }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* css_ = nullptr;
};

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(Context context, InvokeHandler handler, SetupHook setup, bool opener, bool automation);
  ~GtkApp() override;

  AppHandle& handle() override { return *this; }
  int run(RunEventHandler on_event) override;

  Result<std::filesystem::path, std::string> app_data_dir() const override;
  Status<std::string> open_url(std::string_view url) override;  // any thread
  Window* window(std::string_view label) override;

  // A message of the bridge from `window`'s page (already checked for origin and key) with its
  // reply channel.
  void handle_message(MainWindow& window, const std::string& kind, const std::string& command,
                      nlohmann::json args, InvokeReply reply);
  void window_closed();
  const std::string& invoke_key() const { return invoke_key_; }
  const Context& context() const { return context_; }

 private:
  static void on_ready(gpointer self);
  static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  void quit(int status);
  void framework_operation(MainWindow& window, const std::string& command,
                           const nlohmann::json& args, const InvokeReply& reply);
  Status<std::string> launch_uri(const std::string& url);  // main thread

  Context context_;
  InvokeHandler handler_;
  SetupHook setup_;
  bool opener_ = false;
  bool automation_ = false;
  std::string invoke_key_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int status_ = 0;
  bool setup_failed_ = false;
  std::vector<std::unique_ptr<MainWindow>> windows_;
};

// The page scripts, each injected at document start into the app origin's top frame.
std::string bridge_script(const std::string& invoke_key);
std::string opener_script();

}  // namespace vorla::host::gtk

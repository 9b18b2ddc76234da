// The application builder of the web-view framework and the built application.
//
//   auto app = host::Builder().plugin_opener().invoke_handler(h).setup(s).build(context);
//   return app.value()->run(on_run_event);
//
// run() drives the event loop on the calling (main) thread: when the loop is ready it creates the
// context's windows (each loads its start page from the asset table over app://localhost/),
// then calls the setup hook; a setup error ends the program with its text on standard error and
// status 1. Closing the last window, SIGTERM, SIGINT or SIGHUP end the loop; the run-event
// callback then gets RunEvent::Exit once and run() returns the loop's status.
//
// GTK main thread only. This header shows no GTK type (the backend is in host/src/gtk/).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "host/app.hpp"
#include "host/context.hpp"
#include "host/invoke.hpp"

namespace vorla::host {

using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;

class App {
 public:
  virtual ~App() = default;
  // The application handle (managed state, windows); valid while the App lives.
  virtual AppHandle& handle() = 0;
  // Runs the event loop until the program ends; returns its exit status.
  virtual int run(RunEventHandler on_event) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // The opener plugin: open_url within the context's scope, and its link-click page script.
  Builder& plugin_opener();
  // The one handler of the page's command calls.
  Builder& invoke_handler(InvokeHandler handler);
  // The setup hook (may fail).
  Builder& setup(SetupHook hook);
  // Lets a WebDriver session drive the windows (WebKit automation). Test builds only: the
  // production program never turns this on.
  Builder& allow_automation_for_tests();

  // Initialises the toolkit and keeps the context. Fails when there is no display.
  [[nodiscard]] Result<std::unique_ptr<App>, std::string> build(Context context);

 private:
  struct Options;
  std::unique_ptr<Options> options_;
};

}  // namespace vorla::host

#include "desktop/app_state.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/local_files.hpp"
#include "desktop/private_file.hpp"
#include "desktop/shell.hpp"

namespace vorla::desktop {

ShellHooks shell_hooks(const host::AppHandle& app) {
  if (auto registered = app.state<ShellHooks>()) return *registered;
  return ShellHooks{};
}

Status<std::string> setup_app(host::AppHandle& app) {
  const ShellHooks hooks = shell_hooks(app);
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  const std::filesystem::path data_dir = dir.value();
  // 0700 rather than 0777: the folder holds the session and the kernel's secret.
  if (auto made = ensure_data_dir(data_dir); !made) return fail(made.error());

  // Repair what a crashed run left before any session or command exists.
  (void)hooks.restore_system_proxy(data_dir);
  hooks.stop_helper_kernel(data_dir);

  RestoredSession restored = restore_session_file(data_dir);
  const bool has_session = restored.session.has_value();
  auto state = std::make_shared<AppState>(data_dir, std::move(restored.session));
  app.manage(state);

  // Only after registration: the prefetch task reaches the state through it.
  if (has_session) hooks.start_prefetch(*state);

  if (host::Window* main = app.window("main")) {
    // The web view's colour follows only a window colour that took; the theme is set regardless.
    if (main->set_background_color(kWindowBackground)) {
      (void)main->set_webview_background_color(kWindowBackground);
    }
    (void)main->set_theme(host::Theme::Dark);
  }
  return {};
}

void on_run_event(host::AppHandle& app, host::RunEvent event) {
  if (event != host::RunEvent::Exit) return;
  auto state = app.state<AppState>();
  if (!state) return;
  (void)shell_hooks(app).disconnect_cleanup(state->kernel_state, state->data_dir);
}

}  // namespace vorla::desktop

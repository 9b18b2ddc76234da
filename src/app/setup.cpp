#include "desktop/app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/errors.hpp"
#include "client/private_file.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/local_files.hpp"
#include "desktop/shell/tasks.hpp"

namespace vorla::desktop {

AppHooks app_hooks(const host::AppHandle& app) {
  if (auto registered = app.state<AppHooks>()) return *registered;
  return AppHooks{};
}

Status<std::string> setup_app(host::AppHandle& app) {
  const AppHooks hooks = app_hooks(app);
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
  (void)app_hooks(app).disconnect_cleanup(state->kernel_state, state->data_dir);
}

int end_program(int status) {
  if (TaskRuntime::instance().shutdown(kEndGrace)) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

CommandReply cmd_logout(CommandContext& ctx, const NoArgs&) {
  AppState& state = ctx.state;
  // A prefetch still running for this session must drop its result.
  state.prefetch->update([](PrefetchSlot& slot) { ++slot.generation; });
  (void)app_hooks(ctx.app).disconnect_cleanup(state.kernel_state, state.data_dir);
  // Under the session lock, so a refresh that saves "session.json" can't land between the
  // deletion and the sign-out.
  auto cleared = state.session.update([&](std::optional<Session>& session) {
    auto result = clear_session_files(state.data_dir);
    if (result) session.reset();
    return result;
  });
  if (!cleared) return fail(std::move(cleared).error());  // still signed in, as the files say
  return prefs_reply(load_api_base(state.data_dir), false, "");
}

}  // namespace vorla::desktop

// The program's start-up, sign-out and exit over the framework: the setup hook, the run-event
// callback and the logout command. GTK-free: the window program and the command harness both
// use them. Main thread only (the framework calls them there).
#pragma once

#include <chrono>

#include "base/result.hpp"
#include "desktop/app/hooks.hpp"
#include "host/app.hpp"

namespace vorla::desktop {

// The window background the setup hook sets: opaque red 28, green 28, blue 30.
inline constexpr host::Rgba kWindowBackground{28, 28, 30, 255};

// The hooks registered as the application's managed state (tests), else the real ones.
[[nodiscard]] AppHooks app_hooks(const host::AppHandle& app);

// Creates the data folder, runs the crash recovery, restores "session.json", registers AppState,
// starts the prefetch for a restored session and darkens window "main". An error (no data folder,
// or one that cannot be created) ends the program with its text.
[[nodiscard]] Status<std::string> setup_app(host::AppHandle& app);

// Acts on the exit event only: runs disconnect_cleanup once when AppState is registered.
void on_run_event(host::AppHandle& app, host::RunEvent event);

// How long the work still running after the exit hook (a prefetch writing its cache, a late
// service answer) gets to finish.
inline constexpr std::chrono::milliseconds kEndGrace{3000};

// The program's end, after its exit hook and while everything the tasks use (the application
// handle, AppState) still lives: the task runtime takes no more work and what runs gets
// kEndGrace. Returns `status` when all of it finished. Otherwise flushes the standard streams
// and ends the process at once with `status`, so no destructor of a process-wide object runs
// under a task still using it.
[[nodiscard]] int end_program(int status);

}  // namespace vorla::desktop

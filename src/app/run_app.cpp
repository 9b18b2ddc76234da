#include "desktop/app/run_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "desktop/app/command_table.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/shell/app_context.hpp"
#include "desktop/shell/single_instance.hpp"
#include "host/builder.hpp"

namespace vorla::desktop {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<host::Context> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_generated_context();
  } catch (...) {
    job->context.reset();  // reported by the caller as an abnormal end
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and joins it at once.
host::Context build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, &build_context_thread, &job) != 0) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "the generated application context failed during creation" << std::endl;
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

int run_app(const RunOptions& options) {
  // One program per user: a second one leaves before it changes anything.
  std::optional<InstanceLock> instance;
  if (auto dir = host::app_data_dir_for(kAppIdentifier)) {
    auto lock = InstanceLock::acquire(dir.value());
    if (!lock) {
      if (std::holds_alternative<AlreadyRunning>(lock.error())) {
        std::cerr << kAlreadyRunningText << std::endl;
        return 0;
      }
      std::cerr << std::get<std::string>(lock.error()) << std::endl;
      return 1;
    }
    instance.emplace(std::move(lock).value());
  }  // without a home folder the setup hook reports the error

  const std::span<const CommandEntry> table =
      options.commands.empty() ? command_table() : options.commands;
  const std::optional<AppHooks> hooks =
      options.hooks ? std::optional<AppHooks>(*options.hooks) : std::nullopt;

  host::Builder builder;
  builder.plugin_opener()
      .invoke_handler([table](host::InvokeCall& call) { return dispatch_command_in(table, call); })
      .setup([hooks, forced = options.setup_failure_for_tests](
                 host::AppHandle& app) -> Status<std::string> {
        if (!forced.empty()) return fail(forced);
        if (hooks) app.manage(std::make_shared<AppHooks>(*hooks));
        return setup_app(app);
      });
  if (options.allow_automation) builder.allow_automation_for_tests();

  host::Context context = build_context_on_own_thread();
  auto app = builder.build(std::move(context));
  if (!app) {
    std::cerr << "error while building the application: " << app.error() << std::endl;
    return 1;
  }
  // Never destroyed: tasks still running when the loop ends hold the application handle.
  host::App* running = std::move(app).value().release();
  return end_program(running->run(&on_run_event));
}

}  // namespace vorla::desktop

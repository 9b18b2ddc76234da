// The kernel commands whose bodies stand in the kernel module: disconnect_kernel.
#include "desktop/commands.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/tasks.hpp"

namespace vorla::desktop {

CommandReply cmd_disconnect_kernel(CommandContext& ctx, const NoArgs&) {
  AppState& state = ctx.state;  // lives as long as the process
  // The take-down runs tools and waits: the blocking pool, not this task's worker.
  auto job =
      spawn_blocking([&state] { return disconnect_cleanup(state.kernel_state, state.data_dir); });
  auto status = job.wait();
  if (!status) return fail(std::string("断开没有完成。"));
  // Read back from the serializer, which has already replaced bytes that are not UTF-8.
  try {
    return nlohmann::ordered_json::parse(serialize_kernel_status(status.value()));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace vorla::desktop

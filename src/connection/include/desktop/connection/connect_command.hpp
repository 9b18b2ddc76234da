// The connect command (connect_kernel): finds the signed-in account's subscription (the cache, a
// prefetch still running, or a fetch of its own through the user's own working proxy), hands it to
// the start procedure with the chosen mode and node, and after a good start saves the text it used
// and fetches a fresh copy through the kernel just started, for the next connect.
//
// The start generation is read before anything else, so a disconnect while the subscription is
// still being fetched cancels this connect. The kernel lock and the session lock are each taken
// only to copy a value (and the session lock to clear the session after a refused sign-in);
// never both, never across a request. Blocks its thread; any thread but the main thread.
#pragma once

#include <string_view>

#include "desktop/connection/start_kernel.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kSubscriptionRefreshFailedText = "订阅刷新失败。内核保持连接。";

// The whole command; never fails (the status says how it ended). The first form uses
// StartSite::current().
[[nodiscard]] KernelStatus connect_kernel(AppState& state, std::string_view mode,
                                          std::string_view node_name);
[[nodiscard]] KernelStatus connect_kernel(AppState& state, std::string_view mode,
                                          std::string_view node_name, const StartSite& site);

}  // namespace vorla::desktop

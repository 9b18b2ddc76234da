// Request handling: one request text in, one Response out. Runs on the helper's thread with the
// state locked by the caller; acts on the machine only through the KernelHooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/install.hpp"
#include "tunhelper/policy.hpp"
#include "tunhelper/protocol.hpp"

namespace vorla::tunhelper::dispatch {

// Borrowed for one request; every reference must outlive the handle() call.
struct DispatchContext {
  const install::Layout& layout;
  install::HelperState& state;
  const auth::Peer& peer;
  auth::TeamIdPolicy team_policy;
  std::optional<std::string> bundle_id;
  std::optional<std::string> team_id;
};

struct KernelHooks {
  std::function<Result<std::string, policy::PolicyDeny>()> place_kernel;
  std::function<Result<std::int64_t, std::string>(const std::vector<std::string>&)> spawn_kernel;
  std::function<Status<std::string>(std::uint32_t)> stop_kernel;
  // Whether the file (the helper's private staged copy of an "Upgrade" source) is signed as the
  // running helper itself. Unset: nothing is.
  std::function<bool(const std::string&)> signed_as_helper;
};

// The configuration a caller names is read whole into the root daemon (and parsed): far above
// any real subscription, far below what would exhaust the daemon.
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;
// A new helper executable is a few megabytes.
inline constexpr std::size_t kMaxHelperBytes = 64u << 20;

[[nodiscard]] protocol::Response status(const install::HelperState& state);
[[nodiscard]] std::optional<protocol::Response> denied(const DispatchContext& ctx);
[[nodiscard]] protocol::Response handle(DispatchContext& ctx, std::string_view request_text,
                                        const KernelHooks& hooks);

}  // namespace vorla::tunhelper::dispatch

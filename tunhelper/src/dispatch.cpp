/*
 * Turns one request text into one Response. handle parses the text, checks the protocol version
 * and picks a handler by request type; hello answers from the gate's outcome itself, while the
 * other requests must first get past denied. The handlers share ctx.state, whose pids say which
 * kernel is running and which ran last, and status turns that record into the reply they build on.
 * Work on the kernel process goes through KernelHooks, and changes to the pids are made in memory
 * before persist writes them out.
 */
#include "tunhelper/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "fs_util.hpp"
#include "tunhelper/copy.hpp"
#include "tunhelper/reap.hpp"

namespace vorla::tunhelper::dispatch {
namespace {

using policy::PolicyDeny;
using protocol::Response;

Response policy_refusal(PolicyDeny deny) {
  return Response::error_reply("policy", policy::to_text(deny));
}

// How a failed read or write of the configuration is answered.
Response config_copy_refusal(copy::CopyError error) {
  // Faults of the path itself are answered as an escape, faults of the file behind it as a bad
  // configuration.
  switch (error) {
    case copy::CopyError::Symlink:
    case copy::CopyError::Escape:
    case copy::CopyError::Meta:
      return policy_refusal(PolicyDeny::PathEscape);
    case copy::CopyError::NotFile:
    case copy::CopyError::Io:
      return policy_refusal(PolicyDeny::Config);
  }
  return policy_refusal(PolicyDeny::Config);
}

// The identity the gate gets from the state: path, cdhash and uid, as perform_install recorded
// them.
auth::RecordedGui recorded(const install::HelperState& s) {
  return auth::RecordedGui{s.gui_path, s.gui_cdhash, s.authorized_uid};
}

// Runs anew for each request, so no earlier approval carries over. The callers test for GateOk and
// GateStale and then take DenyReason with std::get, which would throw if the outcome gained a
// further alternative.
auth::GateOutcome run_gate(const DispatchContext& ctx) {
  return auth::gate(ctx.peer, recorded(ctx.state), ctx.bundle_id, ctx.team_policy, ctx.team_id);
}

void persist(const DispatchContext& ctx) {
  // The in-memory state stays authoritative; a failed write is never reported to the caller.
  (void)install::store_state(ctx.layout.state_file, ctx.state);
}

// A stale peer still gets a successful status here, marked as needing an upgrade, where denied
// would answer it with an error. That lets an outdated client learn what to do next.
Response hello(const DispatchContext& ctx) {
  auto outcome = run_gate(ctx);
  if (std::holds_alternative<auth::GateOk>(outcome)) return status(ctx.state);
  if (std::holds_alternative<auth::GateStale>(outcome)) {
    Response r = status(ctx.state);
    r.code = "upgrade";
    r.upgrade_required = true;
    return r;
  }
  return Response::error_reply("auth", auth::to_text(std::get<auth::DenyReason>(outcome)));
}

// The pids in the state change only after the spawn has succeeded, so a refusal at an earlier step
// leaves the record of a previous kernel as it was.
Response start_tun(DispatchContext& ctx, const protocol::StartTun& req, const KernelHooks& hooks) {
  if (auto d = denied(ctx)) return *d;
  const auto& layout = ctx.layout;
  // The argv returned here is what gets spawned later; req.argv is not used again.
  auto argv = policy::decide_exec(req.argv, req.bin, req.script, req.config_path, layout.mihomo,
                                  layout.work_dir, layout.config);
  if (!argv) return policy_refusal(argv.error());
  auto source = copy::read_regular_file(req.config_path, kMaxConfigBytes);
  if (!source) return config_copy_refusal(source.error());
  // Root reads what the caller names: only a file of the recorded user's own is taken, so no
  // file the user could not read (a root-only one, a hard link to one) reaches the kernel or
  // leaks through the reply.
  if (source->owner != ctx.state.authorized_uid) return policy_refusal(PolicyDeny::Config);
  // The checks and the copy below use these bytes in memory, so a change to the caller's file
  // after the read has no effect on what the kernel is given.
  const std::string& config = source->bytes;
  if (!is_valid_utf8(config)) return policy_refusal(PolicyDeny::Config);
  if (auto v = policy::validate_tun_config(config); !v) return policy_refusal(v.error());
  // The copy holds the controller's secret: root's alone.
  if (auto w = copy::write_regular_nofollow(layout.config, config, 0600); !w) {
    return config_copy_refusal(w.error());
  }
  // "/home/u/c.yaml" gives "/home/u". A bare "c.yaml" has no parent text, so the root folder is
  // used instead of an empty path.
  std::string config_dir = fs::parent_of(req.config_path);
  if (config_dir.empty()) config_dir = "/";
  if (auto g = policy::stage_geo_files(config_dir, layout.work_dir); !g)
    return policy_refusal(g.error());
  auto placed = hooks.place_kernel();
  if (!placed) return policy_refusal(placed.error());
  // args[0] is compared with the layout's path, so the hook must have placed the kernel at that
  // same path.
  if (auth::components(*placed) != auth::components(layout.mihomo)) {
    return policy_refusal(PolicyDeny::UserBinary);
  }
  const auto& args = *argv;
  if (args.empty() || args[0] != utf8_lossy(layout.mihomo)) {
    return policy_refusal(PolicyDeny::UserBinary);
  }
  // The expected shape is program, -d, value, -f, value: five entries. The size is tested first,
  // so the indexes that follow exist.
  if (args.size() != 5 || args[1] != "-d" || args[3] != "-f") {
    return policy_refusal(PolicyDeny::CallerArgv);
  }
  auto pid = hooks.spawn_kernel(args);
  // The pid must fit the 32-bit field of the state: 4294967296 would be cut to 0, which status
  // reads as no kernel. The helper's own pid is refused because a later stop would aim at the
  // helper itself.
  if (!pid || *pid <= 0 || *pid > 0xFFFFFFFFll || *pid == ::getpid()) {
    return Response::error_reply("spawn", "mihomo did not start");
  }
  const auto new_pid = static_cast<std::uint32_t>(*pid);
  ctx.state.mihomo_pid = new_pid;
  // Kept in a second field because stop_tun clears mihomo_pid but may still need the number to
  // reap the process.
  ctx.state.last_mihomo_pid = new_pid;
  ctx.state.gui_pid = static_cast<std::uint32_t>(ctx.peer.pid);
  persist(ctx);
  Response r = status(ctx.state);
  r.running = true;
  r.pid = new_pid;
  return r;
}

// Can be repeated: with no kernel recorded it still answers ok with pid 0.
Response stop_tun(DispatchContext& ctx, const protocol::StopTun& req, const KernelHooks& hooks) {
  if (auto d = denied(ctx)) return *d;
  // The caller never chooses what is stopped.
  if (req.pid) return policy_refusal(PolicyDeny::CallerPid);
  auto& s = ctx.state;
  if (reap::counts_as_kernel(s.mihomo_pid)) {
    const std::uint32_t pid = *s.mihomo_pid;
    // A failed stop returns before the state is touched, so the pid stays on record and the next
    // request can try again.
    if (auto stopped = hooks.stop_kernel(pid); !stopped) {
      return Response::error_reply("stop", stopped.error());
    }
    s.last_mihomo_pid = pid;
    s.mihomo_pid.reset();
    s.gui_pid.reset();
    persist(ctx);
  } else {
    if (reap::counts_as_kernel(s.last_mihomo_pid))
      reap::reap_leftover_zombie(true, *s.last_mihomo_pid);
    // A pid that is recorded but does not count as a kernel is dropped. The file is written only
    // when there was one to drop.
    if (s.mihomo_pid) {
      s.mihomo_pid.reset();
      persist(ctx);
    }
  }
  Response r = status(s);
  r.running = false;
  r.pid = 0;
  return r;
}

// Keeps the copy error's own text, unlike config_copy_refusal, which folds it into a PolicyDeny.
Response copy_refusal(copy::CopyError error) {
  return Response::error_reply("policy", copy::to_text(error));
}

// The new helper replaces the root daemon, so its bytes, which come from a folder the user can
// write, must be signed as the helper itself. They are checked in a private copy beside the
// installed helper (which the caller cannot change after the check) and renamed into place.
Status<Response> install_helper(const DispatchContext& ctx, const std::string& source,
                                const KernelHooks& hooks) {
  auto read = copy::read_regular_file(source, kMaxHelperBytes);
  if (!read) return fail(copy_refusal(read.error()));
  // At least one execute bit is required: 0644 & 0111 is 0 and is refused, 0755 passes. The
  // installed file gets 0755 whatever the source had.
  if ((read->mode & 0111) == 0) return fail(policy_refusal(PolicyDeny::UserBinary));
  const std::string& target = ctx.layout.helper_bin;
  if (!fs::create_dirs(fs::parent_of(target), fs::kFolderMode)) {
    return fail(copy_refusal(copy::CopyError::Io));
  }
  // The copy is checked under its own name, created for it alone, before it replaces the helper.
  bool refused = false;
  const AtomicWrite how{
      .mode = 0755, .durability = Durability::DataAndName, .temp = TempFile::Unique};
  const auto signed_copy = [&](const std::filesystem::path& copy) {
    // A missing hook counts as a refusal, so nothing is installed unchecked. The flag outlives the
    // lambda because the write fails in the same way for a bad signature and for a disk error, and
    // the reply must tell them apart.
    refused = !hooks.signed_as_helper || !hooks.signed_as_helper(copy.string());
    return refused ? EPERM : 0;
  };
  if (!write_file_atomic(target, read->bytes, how, signed_copy)) {
    return fail(refused ? policy_refusal(PolicyDeny::UserBinary)
                        : copy_refusal(copy::CopyError::Io));
  }
  return {};
}

// Both checks of the source path come before the kernel is stopped, so a refused path leaves it
// running. exit_after is set only once the new helper is in place.
Response upgrade(DispatchContext& ctx, const protocol::Upgrade& req, const KernelHooks& hooks) {
  if (auto d = denied(ctx)) return *d;
  if (!req.helper_path) return policy_refusal(PolicyDeny::UserBinary);
  if (auto a = policy::upgrade_source_allowed(*req.helper_path, ctx.peer.path); !a) {
    return policy_refusal(a.error());
  }
  auto& s = ctx.state;
  if (reap::counts_as_kernel(s.mihomo_pid)) {
    const std::uint32_t pid = *s.mihomo_pid;
    (void)hooks.stop_kernel(pid);
    s.last_mihomo_pid = pid;
    s.mihomo_pid.reset();
    s.gui_pid.reset();
  }
  if (auto installed = install_helper(ctx, *req.helper_path, hooks); !installed) {
    return installed.error();
  }
  Response r = status(s);
  r.code = "upgrade";
  r.exit_after = true;
  return r;
}

Response uninstall(DispatchContext& ctx, const KernelHooks& hooks) {
  if (auto d = denied(ctx)) return *d;
  auto& s = ctx.state;
  // Passing the gate is not enough here: the peer must be the recorded user, and root is turned
  // away even if the record itself held uid 0.
  if (ctx.peer.uid == 0 || ctx.peer.uid != s.authorized_uid) {
    return Response::error_reply("auth", auth::to_text(auth::DenyReason::WrongUid));
  }
  if (reap::counts_as_kernel(s.mihomo_pid)) {
    const std::uint32_t pid = *s.mihomo_pid;
    (void)hooks.stop_kernel(pid);
    s.last_mihomo_pid = pid;
    s.mihomo_pid.reset();
  }
  persist(ctx);
  Response r = status(s);
  r.code = "uninstall";
  r.exit_after = true;
  return r;
}

}  // namespace

// Reads the record alone and does not probe the process. Pid 0 stands for no kernel, and a
// recorded pid equal to the helper's own is reported that way too.
Response status(const install::HelperState& state) {
  Response r;
  r.ok = true;
  const auto own = static_cast<std::uint32_t>(::getpid());
  r.pid = state.mihomo_pid && *state.mihomo_pid != own ? *state.mihomo_pid : 0;
  r.running = r.pid != 0;
  return r;
}

// An empty result means the request may go on; otherwise the value is the finished reply.
std::optional<Response> denied(const DispatchContext& ctx) {
  auto outcome = run_gate(ctx);
  if (std::holds_alternative<auth::GateOk>(outcome)) return std::nullopt;
  if (std::holds_alternative<auth::GateStale>(outcome)) {
    return Response::error_reply("upgrade", "helper authorization is stale");
  }
  return Response::error_reply("auth", auth::to_text(std::get<auth::DenyReason>(outcome)));
}

Response handle(DispatchContext& ctx, std::string_view request_text, const KernelHooks& hooks) {
  auto request = protocol::parse_request(request_text);
  if (!request) return Response::parse_failure(request.error());
  // Tested before the gate, so a client with another protocol version is told to upgrade whoever
  // it is.
  if (protocol::request_version(*request) != protocol::kProtocolVersion) {
    return Response::error_reply("upgrade", "protocol mismatch");
  }
  // The last branch takes whatever type has none of its own, so a new request type needs its
  // branch above it, or it would run uninstall.
  return std::visit(
      [&](const auto& req) -> Response {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, protocol::Hello> || std::is_same_v<T, protocol::Version>) {
          return hello(ctx);
        } else if constexpr (std::is_same_v<T, protocol::Status>) {
          if (auto d = denied(ctx)) return *d;
          return status(ctx.state);
        } else if constexpr (std::is_same_v<T, protocol::StartTun>) {
          return start_tun(ctx, req, hooks);
        } else if constexpr (std::is_same_v<T, protocol::StopTun>) {
          return stop_tun(ctx, req, hooks);
        } else if constexpr (std::is_same_v<T, protocol::Upgrade>) {
          return upgrade(ctx, req, hooks);
        } else {
          return uninstall(ctx, hooks);
        }
      },
      *request);
}

}  // namespace vorla::tunhelper::dispatch

// The daemon: a Unix-socket server on one thread that alternates housekeeping, the desktop
// watch and serving one connection to the end, until a signal or an exit_after reply.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "fs_util.hpp"
#include "service/macos/listener.hpp"
#include "tunhelper/dispatch.hpp"
#include "tunhelper/platform.hpp"
#include "tunhelper/protocol.hpp"
#include "tunhelper/routes.hpp"
#include "tunhelper/service.hpp"
#include "tunhelper/signature.hpp"
#include "tunhelper/watch.hpp"

namespace vorla::tunhelper::service::macos {

std::atomic<bool> SHUTDOWN{false};

void on_term(int) { SHUTDOWN.store(true); }

namespace {

constexpr std::chrono::milliseconds kIdleSleep{200};
// Covers the whole request frame, so a client that trickles bytes cannot hold the daemon longer.
constexpr std::chrono::milliseconds kFrameDeadline{30000};
// A caller of another user can only be refused; it may not hold the one thread for long.
constexpr std::chrono::milliseconds kOtherUserDeadline{1000};
constexpr int kIoTimeoutSeconds = 30;

std::optional<std::string> bundle_identifier(const std::string& exe_path) {
  auto plist_path = install::info_plist_path(exe_path);
  if (!plist_path) return std::nullopt;
  auto plist = install::read_info_plist(*plist_path);
  if (!plist) return std::nullopt;
  return install::plist_string(*plist, "CFBundleIdentifier");
}

dispatch::KernelHooks hooks_for(watch::Daemon& d, const auth::Peer& peer) {
  dispatch::KernelHooks hooks;
  hooks.place_kernel = [&d, &peer]() {
    return place_from_bundle(peer.path, "arm64", d.layout.helper_dir);
  };
  hooks.spawn_kernel =
      [&d](const std::vector<std::string>& argv) -> Result<std::int64_t, std::string> {
    auto pid = reap::spawn_kernel(d.layout, d.children, argv);
    if (!pid) return fail(pid.error());
    return static_cast<std::int64_t>(*pid);
  };
  hooks.stop_kernel = [&d](std::uint32_t pid) { return watch::stop_kernel(d, pid); };
  hooks.signed_as_helper = [&d](const std::string& path) {
    return signature::signed_as_helper(d.tools, path);
  };
  return hooks;
}

// Serves one accepted connection. Returns the reply's code when the reply asks to exit.
std::optional<std::string> dispatch_one(watch::Daemon& d, UniqueFd conn) {
  int flags = ::fcntl(conn.get(), F_GETFL);
  if (flags >= 0) ::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::uint32_t recorded_uid = 0;
  {
    std::scoped_lock state_lock(d.state.mu);
    recorded_uid = d.state.state.authorized_uid;
  }
  // Root is never served; an unidentifiable peer gets no reply.
  auto identity = platform::identify_peer(
      conn.get(), recorded_uid, [&d](const std::string& path) { return cdhash_of(d.tools, path); });
  if (!identity || identity->uid == 0) return std::nullopt;
  if (!is_valid_utf8(identity->path)) return std::nullopt;
  auth::Peer peer{identity->path, identity->cdhash, identity->uid, identity->pid};

  auto frame = protocol::read_frame(conn.get(),
                                    peer.uid == recorded_uid ? kFrameDeadline : kOtherUserDeadline);
  if (!frame) return std::nullopt;
  const std::string request = protocol::payload_text(std::move(frame).value());

  std::scoped_lock state_lock(d.state.mu);
  // Only the recorded user's caller gets as far as the gate's bundle test.
  auto bundle_id =
      peer.uid == d.state.state.authorized_uid ? bundle_identifier(peer.path) : std::nullopt;
  dispatch::DispatchContext ctx{
      d.layout, d.state.state, peer, auth::TeamIdPolicy{}, std::move(bundle_id), std::nullopt};
  protocol::Response reply;
  try {
    reply = dispatch::handle(ctx, request, hooks_for(d, peer));
  } catch (...) {
    // A refusal, never a dead root daemon.
    reply = protocol::Response::error_reply("protocol", "bad request");
  }
  if (reply.ok && !reply.upgrade_required) watch::rearm(d.watch, d.state.state, peer.pid);
  (void)protocol::write_frame(conn.get(), reply.to_text());
  if (reply.exit_after) return reply.code;
  return std::nullopt;
}

}  // namespace

void cleanup(const Setup& setup, const std::string& state_file, reap::LiveChildren* children) {
  auto state = install::load_state(state_file);
  if (!state || !state->mihomo_pid) return;
  const std::uint32_t pid = *state->mihomo_pid;
  if (children) children->remove(static_cast<pid_t>(pid));
  (void)reap::stop_pid(pid, setup.layout.mihomo);
  routes::clear_our_routes(setup.tools);
}

void finish_exit(const Setup& setup, std::string_view code) {
  if (code != "uninstall") return;
  const auto& l = setup.layout;
  ::unlink(l.socket.c_str());
  ::unlink(l.plist.c_str());
  ::unlink(l.state_file.c_str());
  ::unlink(l.mihomo.c_str());
  fs::remove_tree(l.work_dir);
  fs::remove_tree(l.helper_dir);
  (void)tools::run_tool(setup.tools.launchctl,
                        {"bootout", std::string("system/") + install::kJobLabel},
                        tools::Output::Discard);
}

Result<int, std::string> serve(const Setup& setup) {
  const auto& layout = setup.layout;
  auto loaded = install::load_state(layout.state_file);
  if (!loaded) return fail(std::string("helper state missing"));

  watch::Daemon d{layout, setup.tools, {}, {}, {}, {}};
  {
    std::scoped_lock state_lock(d.state.mu);
    d.state.state = *loaded;
    std::scoped_lock watch_lock(d.watch.mu);
    d.watch.pid = d.state.state.gui_pid.value_or(0);
    d.watch.armed = d.state.state.mihomo_pid.has_value();
  }

  if (!fs::create_dirs(fs::parent_of(layout.socket), fs::kFolderMode))
    return fail(last_io_error_text());
  ::unlink(layout.socket.c_str());
  auto listener = bind_listener(layout.socket);
  if (!listener) return fail(listener.error());
  if (::chmod(layout.socket.c_str(), 0660) != 0) return fail(last_io_error_text());
  if (layout.socket.find('\0') != std::string::npos) return fail(io_error_text(EINVAL));
  if (::chown(layout.socket.c_str(), 0, loaded->authorized_gid) != 0) {
    return fail(std::string("socket chown failed"));
  }
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(last_io_error_text());
  }
  struct sigaction term {};
  term.sa_handler = on_term;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  ::sigaction(SIGINT, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    if (SHUTDOWN.load()) {
      cleanup(setup, layout.state_file, &d.children);
      return 0;
    }
    watch::housekeeping(d);
    auto conn = accept_connection(listener->get());
    if (!conn) {
      if (conn.error() == EAGAIN || conn.error() == EWOULDBLOCK) {
        watch::tick(d, watch::Clock::now());
        // A caller is served the moment it connects; with none the watch still gets its tick
        // (SIGTERM ends the wait early).
        pollfd waiting{listener->get(), POLLIN, 0};
        (void)::poll(&waiting, 1, static_cast<int>(kIdleSleep.count()));
      } else {
        std::this_thread::sleep_for(kIdleSleep);  // a failing accept would spin
      }
      continue;
    }
    if (auto code = dispatch_one(d, std::move(conn).value())) {
      finish_exit(setup, *code);
      return 0;
    }
  }
}

}  // namespace vorla::tunhelper::service::macos

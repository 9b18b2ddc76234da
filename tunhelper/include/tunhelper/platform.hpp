// The platform calls the helper needs, one implementation per OS chosen by the build:
// who is on the other end of a Unix-socket connection, process tests and opening without
// following links (a sync that reaches the device and sends without SIGPIPE are in base/).
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorla::tunhelper::platform {

// The caller of one connection as the system identifies it.
struct PeerIdentity {
  std::uint32_t uid = 0;  // effective uid
  std::int32_t pid = 0;
  std::string path;    // executable of the running code, raw bytes (at most 4096)
  std::string cdhash;  // its code signature's cdhash; empty when none was read
};

// How the signature of an executable file is read where the system cannot name the running
// code's own (Linux: the stand-in codesign on the file); none gives an empty cdhash.
using FileCdhash = std::function<std::optional<std::string>(const std::string& path)>;

// Identifies the peer of a connected Unix socket; none when it cannot be identified, which the
// daemon answers by closing. Root (uid 0) is returned with nothing else read. The signature is
// read only for `signed_uid` (the recorded user: nobody else can pass the gate, and a check
// costs time on the daemon's one thread).
//   macOS: the audit token of the connection (LOCAL_PEERTOKEN). Path and cdhash come from the
//     running code through the token, which names one process image: a process that forks and
//     execs the recorded program after connecting presents a token that no longer matches.
//   Linux: SO_PEERCRED, /proc/PID/exe and `file_cdhash` of that path. The process is pinned by
//     the socket's pidfd (SO_PEERPIDFD) and checked to be alive after the reads, so its pid was
//     not reused meanwhile; kernels without it get a pidfd_open of the reported pid, which pins
//     it only from then on. Linux has no per-image token: a forked child of a process that then
//     execs the recorded program is taken for that program.
[[nodiscard]] std::optional<PeerIdentity> identify_peer(int fd, std::uint32_t signed_uid,
                                                        const FileCdhash& file_cdhash);
// Executable path of a process as raw bytes (at most 4096); none when it cannot be read.
[[nodiscard]] std::optional<std::string> process_executable(std::int32_t pid);
// Whether pid names no live process: a signal-0 probe fails with anything but EPERM, or (where
// the system shows it) the process has ended and only waits to be collected by its parent.
[[nodiscard]] bool process_gone(std::int32_t pid);
// Whether the process pid is running the executable at path (its image may have been replaced
// on disk since it started: that still counts).
[[nodiscard]] bool process_runs(std::int32_t pid, const std::string& path);
// The open(2) flags that refuse a symbolic link: O_NOFOLLOW, and on macOS O_NOFOLLOW_ANY where
// the system has it (no link anywhere in the name given).
[[nodiscard]] int no_follow_flags();

}  // namespace vorla::tunhelper::platform

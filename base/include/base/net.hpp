// Sockets and pipes as every component makes them: close-on-exec from their creation, a connect
// that gives up at its limit, sends that never raise SIGPIPE, numeric socket addresses and the
// decimal port number. What differs between Linux and macOS sits in net_linux.cpp and
// net_macos.cpp. Stateless; any thread; the connect blocks its thread up to its limit.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorla::net {

// One socket address of any family, as connect takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  [[nodiscard]] int family() const { return storage.ss_family; }
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// 127.0.0.1 at `port`.
[[nodiscard]] SocketAddress loopback_v4(std::uint16_t port);

// A numeric IPv4 address ("a.b.c.d") at `port`; none for anything else. A name is never resolved.
[[nodiscard]] std::optional<SocketAddress> ipv4_address(std::string_view host, std::uint16_t port);

// A numeric IPv6 address at `port` with the given scope (interface index, 0: none); none for
// anything else. A name is never resolved.
[[nodiscard]] std::optional<SocketAddress> ipv6_address(std::string_view host, std::uint16_t port,
                                                        std::uint32_t scope = 0);

// A port number in decimal: one or more ASCII digits (leading zeros allowed) with a value of at
// most 65535; none for anything else, a sign or white space included.
[[nodiscard]] std::optional<std::uint16_t> port_number(std::string_view digits);

// A new socket, close-on-exec from its creation, so that no program another thread starts at the
// same moment can inherit it. Invalid when none could be made (errno tells why).
[[nodiscard]] UniqueFd open_socket(int family, int type, int protocol = 0);

// The two ends of a new pipe, both close-on-exec from their creation.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
// The errno value when no pipe could be made.
[[nodiscard]] Result<Pipe, int> open_pipe();

// Connects `fd` to `address`, waiting at most `limit` for the connection to be made. The socket
// is non-blocking afterwards, whatever the outcome. The error is the errno value of the failure:
// ETIMEDOUT when the limit passed first.
[[nodiscard]] Status<int> connect_within(int fd, const SocketAddress& address,
                                         std::chrono::milliseconds limit);

// send(2) on a socket that reports a peer's closed end as EPIPE instead of raising SIGPIPE. The
// same return value and errno as send.
[[nodiscard]] ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace vorla::net

// Small blocking socket helpers shared by the mixed port. Pure functions; any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorla::kernel_standin {

struct Upstream {
  UniqueFd fd;
  std::string ip;  // the address connected to
};

struct ConnectFailure {
  int error = 0;       // errno of the last attempt, or 0 when the name did not resolve
  std::string text;
};

// Resolves host and connects to the first address that answers within the time limit.
[[nodiscard]] Result<Upstream, ConnectFailure> connect_to(const std::string& host,
                                                          std::uint16_t port, int timeout_ms);

[[nodiscard]] bool send_all(int fd, const char* data, std::size_t size);
inline bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }
// Reads exactly size bytes; false on end of stream or error.
[[nodiscard]] bool recv_exact(int fd, void* data, std::size_t size);

// The address text and port of a socket address.
void address_text(const sockaddr_storage& addr, std::string& ip, std::uint16_t& port);

bool is_ip_address(const std::string& text);

}  // namespace vorla::kernel_standin

/*
 * Accepts local connections on one port, tells SOCKS5 from HTTP by the first byte, and relays each
 * to its destination directly. One thread accepts and hands each client to a detached thread,
 * which runs the handshake, then dial() for the rules and the connection, carry() for the listing
 * and the grant, and relay() for the bytes. The threads share the set of live sockets and the
 * count of handlers, both under mu_, and the stopping_ flag. bind() must succeed before start(),
 * and stop() uses the shared state to wake and await the handlers.
 */
#include "mixed_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/io_error.hpp"
#include "net.hpp"

namespace vorla::kernel_standin {
namespace {

// Checked before each read, so a head can pass it by up to one 4096-byte buffer before it is
// refused.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kConnectTimeoutMs = 10000;
// Limits each single recv on the client socket, not the handshake as a whole.
constexpr int kHandshakeTimeoutSec = 30;

// The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// 0 seconds means no limit, which relay() uses to lift the handshake limit.
void set_recv_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// "host:port", "[v6]:port" or "host" with the default port.
bool split_authority(const std::string& authority, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port) {
  std::string rest = authority;
  std::string port_text;
  // Brackets are what separate the colons of an IPv6 address from the one before the port:
  // "[::1]:443" gives "::1" and 443. After the bracket just a colon or the end may follow.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      port_text = rest.substr(close + 2);
    }
  } else {
    // Without brackets the last colon starts the port: "example.com:8080" gives "example.com" and
    // 8080.
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
    } else {
      host = rest;
    }
  }
  if (host.empty()) return false;
  // No port, or a bare trailing colon, takes the default. A default of 0 means the caller requires
  // a port, as CONNECT does.
  if (port_text.empty()) {
    if (default_port == 0) return false;
    port = default_port;
    return true;
  }
  // At most five digits, so stol cannot overflow; 99999 gets through here and fails the range
  // check below.
  if (port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const long p = std::stol(port_text);
  if (p <= 0 || p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// A complete answer with no body; the caller returns after sending it, which closes the
// connection.
std::string http_status(int code, const char* reason) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Used for failed connections; a refusal by rule gets 0x02 in serve_socks5 instead.
std::uint8_t socks_reply_code(const ConnectFailure& f) {
  switch (f.error) {
    case ECONNREFUSED: return 0x05;
    case ENETUNREACH: return 0x03;
    case ETIMEDOUT: return 0x06;
    default: return 0x04;  // host unreachable, names that do not resolve included
  }
}

}  // namespace

Result<std::uint16_t, std::string> MixedServer::bind(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_io_error_text());
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(last_io_error_text());
  }
  if (::listen(fd.get(), 128) != 0) return fail(last_io_error_text());
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  listener_ = std::move(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

void MixedServer::start() {
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag goes first, the accept thread is joined so that no new handler
// starts, and then the listener closes, as the accept thread polls it until then. Shutting the
// sockets down wakes handlers blocked in recv or poll. The wait ends after 3 seconds even if
// handlers remain, and a second call returns at once.
void MixedServer::stop() {
  if (stopping_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.reset();
  std::unique_lock lock(mu_);
  for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait_for(lock, std::chrono::seconds(3), [this] { return live_handlers_ == 0; });
}

// A handler may add a socket after stop() has gone through the set. stopping_ is set before that
// pass and both run under mu_, so such a socket is shut down here instead of being missed.
void MixedServer::track(int fd) {
  std::scoped_lock lock(mu_);
  live_fds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

// Must happen before the descriptor is closed: its number can be reused, and stop() would then
// shut down an unrelated socket.
void MixedServer::untrack(int fd) {
  std::scoped_lock lock(mu_);
  live_fds_.erase(fd);
}

void MixedServer::accept_loop() {
  while (!stopping_) {
    // The 100 ms limit lets the loop notice stopping_ without a connection arriving, so stop()
    // waits about that long for this thread.
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!client) continue;
    std::string ip;
    std::uint16_t port = 0;
    address_text(peer, ip, port);
    {
      std::scoped_lock lock(mu_);
      // Counted before the thread exists; counting inside it would let stop() see 0 while a
      // handler is about to begin.
      ++live_handlers_;
    }
    // Notifies while holding mu_, so the waiter in stop() cannot go on before the notification has
    // been made.
    auto done = [this] {
      std::scoped_lock lock(mu_);
      --live_handlers_;
      idle_.notify_all();
    };
    try {
      // The thread owns the socket and copies of the address, since the loop's own variables end
      // with this round. If the thread cannot be created, the closure's destruction closes the
      // socket.
      std::thread([this, done, fd = std::move(client), ip, port]() mutable {
        // One broken connection must not end the kernel: a throw here would terminate it.
        try {
          serve(std::move(fd), ip, port);
        } catch (const std::exception&) {
        }
        done();
      }).detach();
    } catch (const std::exception&) {
      done();  // no thread to spare: the connection is dropped
    }
  }
}

// Keeps a socket in the stop list for its scope, also when the scope ends by a throw.
class MixedServer::Tracked {
 public:
  Tracked(MixedServer& server, int fd) : server_(server), fd_(fd) { server_.track(fd_); }
  // Runs before the descriptor closes, because each Tracked is created after the owner of its
  // socket.
  ~Tracked() { server_.untrack(fd_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  MixedServer& server_;
  int fd_;
};

void MixedServer::serve(UniqueFd client, std::string peer_ip, std::uint16_t peer_port) {
  const Tracked tracked(*this, client.get());
  set_recv_timeout(client.get(), kHandshakeTimeoutSec);
  char first = 0;
  ssize_t n = 0;
  do {
    // Peeks, so the byte stays queued and the chosen handler reads its protocol from the start.
    n = ::recv(client.get(), &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  // A client that closes, fails or stays silent past the limit is dropped without an answer.
  if (n == 1) {
    // SOCKS5 opens with its version byte; an HTTP request line never starts with 0x05.
    if (first == 0x05) {
      serve_socks5(client.get(), peer_ip, peer_port);
    } else {
      serve_http(client.get(), peer_ip, peer_port);
    }
  }
}

// Handles CONNECT and absolute-form requests. Both end in carry(): a tunnel is granted with a 200
// and then passes bytes untouched, while a plain request is rewritten and sent as the first
// upload.
void MixedServer::serve_http(int client, const std::string& peer_ip, std::uint16_t peer_port) {
  std::string head;
  std::size_t end = std::string::npos;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) {
      (void)send_all(client, http_status(431, "Request Header Fields Too Large"));
      return;
    }
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // A read may run past the head into the body or into early tunnel data. Those bytes have left
  // the socket, so they are kept and forwarded after the head.
  std::string pending = head.substr(end + 4);
  head.resize(end + 2);  // keep the last header's line end

  // Always found, because the head was cut to end with a line end; the header loop below relies on
  // the same.
  const auto line_end = head.find("\r\n");
  std::istringstream request_line(head.substr(0, line_end));
  std::string method, target, version;
  request_line >> method >> target >> version;
  if (method.empty() || target.empty() || !version.starts_with("HTTP/")) {
    (void)send_all(client, http_status(400, "Bad Request"));
    return;
  }

  const bool tunnel = method == "CONNECT";
  std::string host;
  std::uint16_t port = 0;
  std::string path = "/";
  if (tunnel) {
    if (!split_authority(target, 0, host, port)) {
      (void)send_all(client, http_status(400, "Bad Request"));
      return;
    }
  } else {
    if (lower(target.substr(0, 7)) != "http://") {
      // Only absolute-form requests are proxy requests.
      (void)send_all(client, http_status(400, "Bad Request"));
      return;
    }
    const std::string rest = target.substr(7);
    const auto slash = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) path = rest[slash] == '/' ? rest.substr(slash) : "/" + rest.substr(slash);
    // Credentials in the address are refused rather than passed on in the clear.
    if (authority.find('@') != std::string::npos) {
      (void)send_all(client, http_status(400, "Bad Request"));
      return;
    }
    if (!split_authority(authority, 80, host, port)) {
      (void)send_all(client, http_status(400, "Bad Request"));
      return;
    }
  }

  // For a literal address the rules run once and the connection is listed without a host name.
  const bool literal = is_ip_address(host);
  auto dialled = dial(host, port, literal);
  if (!dialled) {
    (void)send_all(client, dialled.error().rejected ? http_status(403, "Forbidden")
                                                    : http_status(502, "Bad Gateway"));
    return;
  }

  std::string forward;
  if (!tunnel) {
    // One request per connection: the relay cannot tell where a kept-alive response ends.
    forward = method + " " + path + " " + version + "\r\n";
    bool has_host = false;
    // Starts after the request line, which has been rewritten already.
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const auto next = head.find("\r\n", pos);
      const std::string line = head.substr(pos, next - pos);
      pos = next + 2;
      const std::string name = lower(line.substr(0, line.find(':')));
      // These concern the hop between client and proxy. Proxy credentials stay here, and the
      // connection headers give way to the single "Connection: close" below.
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive") {
        continue;
      }
      if (name == "host") has_host = true;
      forward += line + "\r\n";
    }
    // Added just when the client sent none; port 80 is the default and is left out.
    if (!has_host) forward += "Host: " + (port == 80 ? host : host + ":" + std::to_string(port)) + "\r\n";
    forward += "Connection: close\r\n\r\n";
  }
  forward += pending;

  // For a plain request the grant sends nothing, as the client's first answer is the destination's
  // own.
  carry(client, peer_ip, peer_port, tunnel ? "HTTPS" : "HTTP", literal ? "" : host, port, *dialled,
        [&] { return !tunnel || send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n"); },
        forward);
}

// Every read is exact in length, so bytes the client sends after its request stay in the socket
// for relay(). Malformed or cut-off input ends the connection, mostly without a reply.
void MixedServer::serve_socks5(int client, const std::string& peer_ip, std::uint16_t peer_port) {
  unsigned char hello[2];
  if (!recv_exact(client, hello, 2) || hello[1] == 0) return;
  std::vector<unsigned char> methods(hello[1]);
  if (!recv_exact(client, methods.data(), methods.size())) return;
  // No authentication is the one method offered; a client that does not list it gets 0xFF and is
  // dropped.
  if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
    const unsigned char refuse[2] = {0x05, 0xFF};
    (void)send_all(client, reinterpret_cast<const char*>(refuse), 2);
    return;
  }
  const unsigned char accept_none[2] = {0x05, 0x00};
  if (!send_all(client, reinterpret_cast<const char*>(accept_none), 2)) return;

  auto reply = [client](unsigned char code, const std::string& bound_ip, std::uint16_t bound_port) {
    std::string r{'\x05', static_cast<char>(code), '\x00'};
    unsigned char addr[16] = {0};
    if (::inet_pton(AF_INET6, bound_ip.c_str(), addr) == 1) {
      r += '\x04';
      r.append(reinterpret_cast<const char*>(addr), 16);
    } else {
      ::inet_pton(AF_INET, bound_ip.c_str(), addr);
      r += '\x01';
      r.append(reinterpret_cast<const char*>(addr), 4);
    }
    // The port goes high byte first: 1080 is sent as 0x04, 0x38.
    r += static_cast<char>(bound_port >> 8);
    r += static_cast<char>(bound_port & 0xff);
    return send_all(client, r);
  };

  unsigned char req[4];
  if (!recv_exact(client, req, 4) || req[0] != 0x05) return;
  std::string host;
  if (req[3] == 0x01) {
    unsigned char a[4];
    if (!recv_exact(client, a, 4)) return;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 0x04) {
    unsigned char a[16];
    if (!recv_exact(client, a, 16)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else if (req[3] == 0x03) {
    unsigned char len = 0;
    // The length is one byte, so a name has 1 to 255 characters, and there is no terminator to
    // read.
    if (!recv_exact(client, &len, 1) || len == 0) return;
    host.resize(len);
    if (!recv_exact(client, host.data(), len)) return;
  } else {
    (void)reply(0x08, "0.0.0.0", 0);
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, port_bytes, 2)) return;
  // High byte first again: 0x01, 0xBB gives 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  if (req[1] != 0x01) {
    (void)reply(0x07, "0.0.0.0", 0);  // only CONNECT is offered
    return;
  }

  // Follows the address type, not the text: an IP address sent as a domain name is treated as a
  // name.
  const bool literal = req[3] != 0x03;
  auto dialled = dial(host, port, literal);
  if (!dialled) {
    (void)reply(dialled.error().rejected ? 0x02 : socks_reply_code(dialled.error().failure),
                "0.0.0.0", 0);
    return;
  }
  // The reply names the local end of the upstream connection, as the system chose it.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(dialled->upstream.fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  std::string bound_ip;
  std::uint16_t bound_port = 0;
  address_text(local, bound_ip, bound_port);
  carry(client, peer_ip, peer_port, "Socks5", literal ? "" : host, port, *dialled,
        [&] { return reply(0x00, bound_ip, bound_port); }, "");
}

// Asks the rules before connecting, so a rejected host is never contacted. A literal address is
// its own IP, so that one check is enough.
Result<MixedServer::Dialled, MixedServer::DialFailure> MixedServer::dial(const std::string& host,
                                                                         std::uint16_t port,
                                                                         bool literal) {
  auto decision = proxies_.route(host, literal ? host : "");
  // The flag separates a refusal by rule from a failed connection, so that callers can answer 403
  // or 502, and 0x02 or another SOCKS code.
  if (decision.reject) return fail(DialFailure{true, {}});
  auto upstream = connect_to(host, port, kConnectTimeoutMs);
  if (!upstream) return fail(DialFailure{false, upstream.error()});
  if (!literal) {
    // IP rules judge the resolved address as well.
    decision = proxies_.route(host, upstream->ip);
    if (decision.reject) return fail(DialFailure{true, {}});
  }
  return Dialled{std::move(upstream).value(), std::move(decision)};
}

// Lists the connection, grants it to the client and relays until it ends. The caller keeps
// ownership of both sockets.
void MixedServer::carry(int client, const std::string& peer_ip, std::uint16_t peer_port,
                        const char* type, const std::string& host, std::uint16_t port,
                        Dialled& dialled, const std::function<bool()>& grant,
                        const std::string& pending_up) {
  ConnectionMeta meta;
  meta.type = type;
  meta.source_ip = peer_ip;
  meta.source_port = peer_port;
  meta.host = host;
  meta.destination_ip = dialled.upstream.ip;
  meta.destination_port = port;
  meta.chains = dialled.decision.chains;
  meta.rule = dialled.decision.rule;
  meta.rule_payload = dialled.decision.rule_payload;
  // Listed before the client hears the grant, so a listing right after the handshake shows it.
  auto conn = table_.open(std::move(meta));
  const int upstream = dialled.upstream.fd.get();
  // Takes the entry off the table on every way out, a failed grant or a throw included.
  struct Unlist {
    ConnectionTable& table;
    const std::shared_ptr<Connection>& conn;
    ~Unlist() { table.close(conn); }
  } unlist{table_, conn};
  if (grant()) {
    // The client socket is tracked in serve(); this adds the upstream, so stop() wakes the relay
    // from either side.
    const Tracked tracked(*this, upstream);
    relay(client, upstream, *conn, pending_up);
  }
}

// Copies bytes both ways on one thread until both directions have ended, an error occurs or the
// server stops. Bytes are counted after they have been sent on.
void MixedServer::relay(int client, int upstream, Connection& conn, const std::string& pending_up) {
  if (!pending_up.empty()) {
    if (!send_all(upstream, pending_up)) return;
    table_.add_upload(conn, pending_up.size());
  }
  // The handshake limit no longer applies: a tunnel may stay quiet for a long time.
  set_recv_timeout(client, 0);
  bool client_open = true;
  bool upstream_open = true;
  std::vector<char> buf(16 * 1024);
  while (client_open || upstream_open) {
    // A direction that has ended asks for no more input, while its socket stays open for writing
    // the other way.
    pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                   {upstream, static_cast<short>(upstream_open ? POLLIN : 0), 0}};
    // Wakes at least once a second, so stopping_ is seen even on a quiet tunnel.
    const int rc = ::poll(p, 2, 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (stopping_) return;
    for (int side = 0; side < 2; ++side) {
      // Hang-ups and errors are read as well, since recv is what turns them into an end of stream
      // or an errno.
      if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = side == 0 ? client : upstream;
      const int to = side == 0 ? upstream : client;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      // Nothing was taken from the socket, so the next poll reports it again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return;
      if (n <= 0) {
        // Half-close: pass the end of stream on and keep the other direction flowing.
        ::shutdown(to, SHUT_WR);
        (side == 0 ? client_open : upstream_open) = false;
        continue;
      }
      if (!send_all(to, buf.data(), static_cast<std::size_t>(n))) return;
      if (side == 0) {
        table_.add_upload(conn, static_cast<std::uint64_t>(n));
      } else {
        table_.add_download(conn, static_cast<std::uint64_t>(n));
      }
    }
  }
}

}  // namespace vorla::kernel_standin

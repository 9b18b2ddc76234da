// devservice: the local stand-in of the service's HTTP API for tests and scripts/run.
// Listens on loopback only.
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "dev_state.hpp"
#include "routes.hpp"

namespace {

constexpr const char* kUsage =
    "usage: devservice --listen HOST:PORT [--sec-password TEXT]\n"
    "  --listen HOST:PORT     loopback address to listen on (127.0.0.1, ::1 or localhost);\n"
    "                         port 0 picks a free port. Prints \"listening on HOST:PORT\".\n"
    "  --sec-password TEXT    password of the encrypted request form (default: the\n"
    "                         VORLANE_SEC_PASSWORD variable, else the build's default)\n"
    "  --help                 this text\n"
    "Seeded demo account: e-mail demo@vorlanix.test, password demo-pass-1.\n"
    "Test controls by area (the header comment of each src/*_routes.cpp file has the details):\n"
    "  transport   GET|DELETE /__dev/requests (request log); POST|DELETE /__dev/faults (delay,\n"
    "              reply, close, oversize, redirect, answer tampering); GET /__dev/bytes,\n"
    "              /__dev/redirect, /__dev/slow, /__dev/slow_body, /__dev/close, /__dev/health;\n"
    "              /api/v1/__dev/echo (dev_routes.cpp)\n"
    "  accounts    GET /__dev/email-codes?email=E (the code last sent); DELETE /__dev/sessions\n"
    "              (revokes every sign-in); GET /__sub/TOKEN (the subscription);\n"
    "              POST /__dev/subscription {\"email\", \"body\", \"status\"} (what an\n"
    "              account's subscription answers), GET|DELETE /__dev/subscription?email=E\n"
    "              (account_routes.cpp)\n"
    "  sign-in     POST /__dev/session {\"email\"}: a sign-in that the shop, notice, ticket,\n"
    "              invitation and traffic routes accept (area_auth.cpp)\n"
    "  catalogue   POST|DELETE /__dev/catalogs (how copy N answers); POST|DELETE /__dev/origins\n"
    "              (host 127.0.0.1 or localhost fails) (catalog_routes.cpp)\n"
    "  shop        DELETE /__dev/shop/session; GET /__dev/shop/orders;\n"
    "              POST /__dev/shop/orders/pay; POST /__dev/shop/shapes (answer shapes);\n"
    "              GET /__dev/cashier?trade_no=T; POST /__dev/cashier/pay (shop_routes.cpp)\n"
    "  notices     GET|POST /__dev/notices (list, page size, shape, failing page)\n"
    "              (notice_routes.cpp)\n"
    "  tickets     POST /__dev/tickets/answer {\"id\", \"message\"}: a staff answer\n"
    "              (ticket_list_routes.cpp)\n"
    "  invitation  POST /__dev/invite {\"email\", \"codes\", \"records\",\n"
    "              \"user_config_has_site\"} (invite_routes.cpp)\n"
    "  traffic     POST /__dev/traffic {\"email\", \"records\" | \"seed_now\", \"page_size\"}\n"
    "              (traffic_routes.cpp)\n";

// Debian builds cpp-httplib as a shared library, so its compile-time settings cannot be changed
// here: it listens with a backlog of 5 and serves with about one worker per core. Tests send
// dozens of calls at once, each on its own connection; past the backlog the kernel drops the
// connection and the client re-sends it a second later. So the listening socket gets a deep
// queue (a second listen() only resizes it) and the server more workers than any test sends at
// once.
constexpr int kListenBacklog = 1024;
constexpr std::size_t kWorkers = 128;

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string password;
  bool password_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if ((arg == "--listen" || arg == "--sec-password") && i + 1 < argc) {
      (arg == "--listen" ? listen : password) = argv[++i];
      if (arg == "--sec-password") password_given = true;
      continue;
    }
    std::cerr << "devservice: unknown or incomplete option " << arg << "\n" << kUsage;
    return 2;
  }
  const std::size_t colon = listen.rfind(':');
  if (listen.empty() || colon == std::string::npos) {
    std::cerr << "devservice: --listen HOST:PORT is required\n" << kUsage;
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    std::cerr << "devservice: refusing to listen on " << host << ": loopback only\n";
    return 2;
  }
  int port = -1;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
  }
  if (port < 0 || port > 65535) {
    std::cerr << "devservice: bad port in " << listen << "\n";
    return 2;
  }
  if (!password_given) {
    const char* env = std::getenv("VORLANE_SEC_PASSWORD");
    password = env != nullptr && !trim(env).empty() ? trim(env) : VORLA_DEV_SEC_PASSWORD;
  }

  vorla::dev::DevState state;
  state.sec_password = password;
  state.key = vorla::dev::derive_key(password);
  httplib::Server server;
  // The socket of the last bind attempt; once a bind succeeded, the listening socket.
  socket_t listen_fd = INVALID_SOCKET;
  server.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  vorla::dev::register_all_routes(server, state);
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::cerr << "devservice: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (listen_fd == INVALID_SOCKET || ::listen(listen_fd, kListenBacklog) != 0) {
    std::cerr << "devservice: cannot deepen the listen queue: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::printf("listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

/*
 * Runs the kernel binary as a child process in a temporary folder and collects what it leaves
 * behind, so that tests can judge it from outside. A test makes a KernelDir, may write a simulated
 * routing table there, builds YAML with config_text and hands it to KernelProcess, which writes
 * the file and spawns the binary. The outcome is then read from the log, from the tool state in
 * the same folder and from the controller over HTTP. Configured ports default to 0, so the real
 * ones are taken from log lines. OriginServer gives the traffic a local destination.
 */
#include "kernel_process.hpp"

#include "standin/macos_state.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace vorla::kernel_standin::testing {
namespace fs = std::filesystem;

namespace {

const std::string kBinary = std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin";

// Both streams appended to one log file, as the launcher does.
testsupport::TestProcess spawn(const std::vector<std::string>& args, const fs::path& out,
                               const fs::path& cwd) {
  std::vector<std::string> argv{kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = testsupport::TestProcess::start({.argv = argv,
                                                  .cwd = cwd,
                                                  .out = testsupport::Stream::append(out),
                                                  .err = testsupport::Stream::same_as_stdout()});
  // A failed start becomes an exception, so neither run_to_end nor the KernelProcess constructor
  // goes on without a process.
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

}  // namespace

KernelDir::KernelDir() : TempDir("kernel-standin") { fs::create_directories(tools()); }

// The parts go into the YAML unquoted, so each value must be valid as a plain scalar where it
// lands. The x-standin block has to stay last, because the behaviour lines are appended as further
// keys of that mapping.
std::string config_text(const ConfigParts& parts, const KernelDir& dir) {
  std::string t =
      "proxies:\n"
      "  - {name: node-a, type: ss, server: 127.0.0.1, port: 1, cipher: none, password: x}\n"
      "  - {name: node-b, type: ss, server: 127.0.0.1, port: 1, cipher: none, password: x}\n"
      "proxy-groups:\n"
      "  - name: 节点选择\n"
      "    type: select\n"
      "    proxies: [node-a, node-b, DIRECT]\n"
      "rules:\n"
      "  - DOMAIN,localhost,DIRECT\n"
      "  - DOMAIN-SUFFIX,blocked.test,REJECT\n"
      "  - MATCH,节点选择\n"
      "mode: " + parts.mode + "\n"
      "mixed-port: " + parts.mixed_port + "\n"
      "allow-lan: false\n"
      "external-controller: " + parts.controller + "\n"
      "secret: " + parts.secret + "\n";
  if (parts.tun) {
    t += "tun:\n  enable: true\n  stack: mixed\n  device: utun198\n  auto-route: true\n";
  } else {
    t += "tun:\n  enable: false\n";
  }
  t += std::string("sniffer:\n  enable: ") + (parts.sniffer ? "true" : "false") + "\n";
  t += "x-standin:\n  tools-dir: " + dir.tools().string() + "\n";
  // The two spaces put the line at the level of tools-dir; a line without them would become a
  // top-level key.
  for (const auto& line : parts.behaviour) t += "  " + line + "\n";
  return t;
}

void write_empty_tool_state(const KernelDir& dir) {
  auto mac = macos_standin::default_mac();
  // With the default routes gone, whatever read_routes returns after a start was added by the
  // kernel, so tests can compare the whole table.
  mac.routes.clear();
  if (auto w = macos_standin::StateFile(dir.tools()).write(mac); !w) throw std::runtime_error(w.error());
}

std::vector<std::pair<std::string, std::string>> read_routes(const KernelDir& dir) {
  auto mac = macos_standin::StateFile(dir.tools()).read();
  if (!mac) throw std::runtime_error(mac.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : mac->routes) out.emplace_back(r.destination, r.netif);
  return out;
}

RunResult run_to_end(const KernelDir& dir, const std::vector<std::string>& args) {
  const fs::path out = dir.path() / "run.out";
  std::error_code ec;
  // The spawn appends to its output file, so an earlier run's text in the same folder would be
  // mixed into this result.
  fs::remove(out, ec);
  testsupport::TestProcess run = spawn(args, out, dir.path());
  // No limit is passed here, so the arguments must be ones that make the program end by itself.
  const int status = run.wait();
  return RunResult{status, testsupport::read_file(out)};
}

// The lambda makes sure the configuration is on disk before the process starts. It uses log_path_,
// which is safe to read only because that member is declared before process_ and so is initialised
// first.
KernelProcess::KernelProcess(const KernelDir& dir, const std::string& config)
    : log_path_(dir.path() / "mihomo.log"),
      process_([&] {
        const fs::path cfg = dir.path() / "config.yaml";
        testsupport::write_file(cfg, config);
        return spawn({"-d", dir.path().string(), "-f", cfg.string()}, log_path_, dir.path());
      }()) {}

std::string KernelProcess::log() const { return testsupport::read_file(log_path_); }

std::vector<std::string> KernelProcess::log_lines() const {
  std::vector<std::string> lines;
  std::stringstream ss(log());
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The whole log is read again at each poll, so text written before the call counts too. Waiting
// for a second occurrence of the same line needs another check.
bool KernelProcess::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  return testsupport::eventually([&] { return log().find(text) != std::string::npos; }, limit,
                                 10ms);
}

std::uint16_t KernelProcess::port_after(const std::string& marker) const {
  if (!wait_for(marker)) return 0;
  for (const auto& line : log_lines()) {
    const auto m = line.find(marker);
    if (m == std::string::npos) continue;
    const auto at = line.find("127.0.0.1:", m);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 10));
  }
  return 0;
}

HttpAnswer controller_call(std::uint16_t port, const std::string& method, const std::string& path,
                           const std::optional<std::string>& authorization,
                           const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (authorization) headers.emplace("Authorization", *authorization);
  // The result starts as a failure, so a method other than the three below ends as status 0, just
  // like a call without an answer.
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    r = client.Get(path, headers);
  } else if (method == "PUT") {
    r = client.Put(path, headers, body, "application/json");
  } else if (method == "PATCH") {
    r = client.Patch(path, headers, body, "application/json");
  }
  if (!r) return {};
  return HttpAnswer{r->status, r->body};
}

OriginServer::OriginServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello from the origin", "text/plain");
  });
  server_->Get("/generate_204", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  server_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2s);
    res.set_content("late", "text/plain");
  });
  server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'b'), "application/octet-stream");
  });
  // Binding happens here and not in the thread, so port() is valid as soon as the constructor
  // returns.
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

OriginServer::~OriginServer() {
  // Stopping makes listen_after_bind return; without it the join would wait on, and a thread
  // destroyed unjoined terminates the program.
  server_->stop();
  thread_.join();
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port field stays 0, which lets the system choose one; getsockname then writes the choice
  // back into the same structure.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since a negative char would be an invalid argument for isalnum
  // and a negative index into hex. UTF-8 text is encoded byte by byte: "节" is E8 8A 82 and becomes
  // "%E8%8A%82".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vorla::kernel_standin::testing

#include "kernel_process.hpp"

#include "standin/macos_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorla::kernel_standin::testing {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kBinary = std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin";

pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& cwd) {
  std::vector<std::string> all{kBinary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // As the launcher does: both streams appended to one log file.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kBinary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + kBinary);
  return pid;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "kernel-standin-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  fs::create_directories(tools());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string config_text(const ConfigSpec& spec, const TempDir& dir) {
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
      "mode: " + spec.mode + "\n"
      "mixed-port: " + spec.mixed_port + "\n"
      "allow-lan: false\n"
      "external-controller: " + spec.controller + "\n"
      "secret: " + spec.secret + "\n";
  if (spec.tun) {
    t += "tun:\n  enable: true\n  stack: mixed\n  device: utun198\n  auto-route: true\n";
  } else {
    t += "tun:\n  enable: false\n";
  }
  t += std::string("sniffer:\n  enable: ") + (spec.sniffer ? "true" : "false") + "\n";
  t += "x-standin:\n  tools-dir: " + dir.tools().string() + "\n";
  for (const auto& line : spec.behaviour) t += "  " + line + "\n";
  return t;
}

void write_empty_tool_state(const TempDir& dir) {
  auto mac = macos_standin::default_mac();
  mac.routes.clear();
  if (auto w = macos_standin::StateFile(dir.tools()).write(mac); !w) throw std::runtime_error(w.error());
}

std::vector<std::pair<std::string, std::string>> read_routes(const TempDir& dir) {
  auto mac = macos_standin::StateFile(dir.tools()).read();
  if (!mac) throw std::runtime_error(mac.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : mac->routes) out.emplace_back(r.destination, r.netif);
  return out;
}

RunResult run_to_end(const TempDir& dir, const std::vector<std::string>& args) {
  const fs::path out = dir.path() / "run.out";
  std::error_code ec;
  fs::remove(out, ec);
  const pid_t pid = spawn(args, out, dir.path());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return RunResult{decode_status(status), read_file(out)};
}

KernelProcess::KernelProcess(const TempDir& dir, const std::string& config)
    : log_path_(dir.path() / "mihomo.log") {
  const fs::path cfg = dir.path() / "config.yaml";
  std::ofstream(cfg) << config;
  pid_ = spawn({"-d", dir.path().string(), "-f", cfg.string()}, log_path_, dir.path());
}

KernelProcess::~KernelProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string KernelProcess::log() const { return read_file(log_path_); }

std::vector<std::string> KernelProcess::log_lines() const {
  std::vector<std::string> lines;
  std::stringstream ss(log());
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

bool KernelProcess::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return log().find(text) != std::string::npos;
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

void KernelProcess::send_signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> KernelProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode_status(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool KernelProcess::running() { return !reaped_ && !wait_exit(0ms).has_value(); }

HttpAnswer controller_call(std::uint16_t port, const std::string& method, const std::string& path,
                           const std::optional<std::string>& authorization,
                           const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (authorization) headers.emplace("Authorization", *authorization);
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
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

OriginServer::~OriginServer() {
  server_->stop();
  thread_.join();
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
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

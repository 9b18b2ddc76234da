#include "desktop/occupy/network_services.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include "base/ascii.hpp"
#include "base/net.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "tool_reads.hpp"

namespace vorla::desktop {
namespace {

constexpr const char* kTool = "networksetup";
constexpr std::array<const char*, 3> kGetVerbs = {"-getwebproxy", "-getsecurewebproxy",
                                                  "-getsocksfirewallproxy"};
// Two services' three reads at once; more services wait for a turn.
constexpr std::size_t kReadsAtOnce = 6;

// This program's own proxy changes: each networksetup_run counts from its start to its end.
std::atomic<std::uint64_t> g_changes_begun{0};
std::atomic<std::uint64_t> g_changes_ended{0};

class CountedChange {
 public:
  CountedChange() { g_changes_begun.fetch_add(1); }
  ~CountedChange() { g_changes_ended.fetch_add(1); }
  CountedChange(const CountedChange&) = delete;
  CountedChange& operator=(const CountedChange&) = delete;
};

// Lines split at line feeds, a carriage return before one dropped.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string cannot_run() { return std::string("无法运行 ") + kTool + "。"; }

Result<std::string, std::string> read_with(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const RunOptions& options) {
  const ChildRun run = run_program(program, args, options);
  if (!run.ran()) return fail(cannot_run());  // the system's reason is not part of the message
  if (!run.succeeded()) {
    return fail(std::string(kTool) + " 失败。" +
                std::string(trim_white_space(utf8_lossy(run.err))));
  }
  return utf8_lossy(run.out);
}

}  // namespace

Result<std::string, std::string> networksetup_read(const std::vector<std::string>& args) {
  return read_with(active_tool_paths().networksetup, args, RunOptions{});
}

Status<std::string> networksetup_run(const std::vector<std::string>& args) {
  const CountedChange counted;
  // Its output is left to the program's own streams.
  const ChildRun run = run_program(active_tool_paths().networksetup, args,
                                   {.out = ChildStream::Inherit, .err = ChildStream::Inherit});
  if (!run.ran()) return fail(cannot_run());
  if (!run.succeeded()) {
    return fail(std::string(kTool) + " 退出码 " + std::to_string(run.exit_status()) +
                "。设置系统代理需要当前用户权限。");
  }
  return {};
}

ProxySettings parse_proxy_settings(std::string_view answer) {
  ProxySettings p;
  for_each_line(answer, [&](std::string_view raw) {
    const std::string_view line = trim_white_space(raw);
    // A later line of one kind replaces an earlier one.
    if (starts_with(line, "Enabled:")) {
      p.enabled = equals_ascii_nocase(trim_white_space(line.substr(8)), "yes");
    } else if (starts_with(line, "Server:")) {
      p.server = std::string(trim_white_space(line.substr(7)));
    } else if (starts_with(line, "Port:")) {
      p.port = std::string(trim_white_space(line.substr(5)));
    }
  });
  return p;
}

std::vector<std::string> parse_enabled_services(std::string_view listing) {
  std::vector<std::string> names;
  for_each_line(listing, [&](std::string_view raw) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || starts_with(line, "An asterisk") || starts_with(line, "*")) return;
    names.emplace_back(line);
  });
  return names;
}

std::string_view to_text(ReadPace pace) {
  switch (pace) {
    case ReadPace::AtOnce:
      return "AtOnce";
    case ReadPace::OneByOne:
      return "OneByOne";
  }
  return "AtOnce";
}

Result<std::vector<MacService>, std::string> read_service_proxies(ReadPace pace) {
  // One tool path and one environment for every run of this read (a read beside this thread is
  // waited for on every way out, so it may refer to them).
  struct Runner {
    std::filesystem::path program = active_tool_paths().networksetup;
    RunOptions options;
    Result<std::string, std::string> read(const std::vector<std::string>& args) const {
      return read_with(program, args, options);
    }
  };
  const Runner runner;
  auto listing = runner.read({"-listallnetworkservices"});
  if (!listing) return fail(listing.error());
  const auto names = parse_enabled_services(*listing);
  if (names.empty()) return fail(std::string(kNoServicesText));

  // Read i is service i / 3, kind i % 3: the listed order.
  const std::size_t reads = names.size() * kGetVerbs.size();
  auto args_of = [&](std::size_t i) {
    return std::vector<std::string>{kGetVerbs[i % kGetVerbs.size()], names[i / kGetVerbs.size()]};
  };
  using Answer = Result<std::string, std::string>;
  std::vector<Answer> answers;
  answers.reserve(reads);
  if (pace == ReadPace::OneByOne) {
    for (std::size_t i = 0; i < reads; ++i) {
      answers.push_back(runner.read(args_of(i)));
      if (!answers.back()) return fail(answers.back().error());  // the rest is not read
    }
  } else {
    // At once, at most kReadsAtOnce runs at a time (the first of each group in this thread); all
    // are waited for before any is used.
    for (std::size_t first = 0; first < reads; first += kReadsAtOnce) {
      const std::size_t end = std::min(reads, first + kReadsAtOnce);
      std::vector<std::future<Answer>> started;
      for (std::size_t i = first + 1; i < end; ++i) {
        started.push_back(occupy_detail::start_read(
            [&runner, args = args_of(i)] { return runner.read(args); }));
      }
      answers.push_back(runner.read(args_of(first)));
      for (auto& f : started) answers.push_back(f.get());
    }
  }

  std::vector<MacService> services;
  for (std::size_t s = 0; s < names.size(); ++s) {
    ProxySettings kinds[kGetVerbs.size()];
    for (std::size_t k = 0; k < kGetVerbs.size(); ++k) {
      const Answer& answer = answers[s * kGetVerbs.size() + k];
      // The first failure in listed order is the message; what was read is dropped.
      if (!answer) return fail(answer.error());
      kinds[k] = parse_proxy_settings(*answer);
    }
    services.push_back(MacService{names[s], kinds[0].enabled, kinds[0].server, kinds[0].port,
                                  kinds[1].enabled, kinds[1].server, kinds[1].port,
                                  kinds[2].enabled, kinds[2].server, kinds[2].port});
  }
  return services;
}

Result<ProxyReading, std::string> read_proxy_reading() {
  // Begun before ended: a change that starts between the two loads leaves them unequal.
  const std::uint64_t begun = g_changes_begun.load();
  const bool settled = g_changes_ended.load() == begun;
  auto services = read_service_proxies();
  if (!services) return fail(services.error());
  return ProxyReading{std::move(services).value(), begun, settled};
}

bool proxy_reading_current(const ProxyReading& reading) {
  return reading.settled && g_changes_begun.load() == reading.mark;
}

std::uint16_t printed_port(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  return net::port_number(text).value_or(0);
}

std::optional<SystemProxy> proxy_in_effect(const std::vector<MacService>& services) {
  std::optional<SystemProxy> first;
  for (const auto& s : services) {
    const std::pair<bool, SystemProxy> entries[3] = {
        {s.web_enabled, {s.web_server, printed_port(s.web_port)}},
        {s.secure_enabled, {s.secure_server, printed_port(s.secure_port)}},
        {s.socks_enabled, {s.socks_server, printed_port(s.socks_port)}}};
    for (const auto& [enabled, proxy] : entries) {
      if (!enabled) continue;
      // A foreign entry wins over the client's own wherever it stands.
      if (!is_own_proxy(proxy.host, proxy.port)) return proxy;
      if (!first) first = proxy;
    }
  }
  return first;
}

Result<std::optional<SystemProxy>, std::string> read_system_proxies(ReadPace pace) {
  auto services = read_service_proxies(pace);
  if (!services) return fail(services.error());
  return proxy_in_effect(*services);
}

bool is_own_proxy(std::string_view host, std::uint16_t port) {
  if (port != kMixedPort) return false;
  host = trim_white_space(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host == "::1" || host == "127.0.0.1" || equals_ascii_nocase(host, "localhost");
}

std::string describe_system_proxy(const std::optional<SystemProxy>& proxy) {
  if (!proxy) return "系统代理未开启";
  if (proxy->host.empty()) return "系统代理已开启";
  return proxy->host + ":" + std::to_string(proxy->port);
}

}  // namespace vorla::desktop

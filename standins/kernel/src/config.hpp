// The stand-in kernel's reading of its YAML configuration: the keys it acts on, checked once at
// start. A configuration it cannot use is an error text, which ends the process.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::kernel_standin {

inline constexpr const char* kPinnedVersion = "v1.19.33";
// Reported by the wrong-version test behaviour when it gives no text of its own.
inline constexpr const char* kWrongVersion = "v1.18.0-standin";
inline constexpr const char* kDefaultTunFailure = "operation not permitted";

struct ProxyGroupConfig {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> members;  // only names that exist; may be empty
};

struct TunConfig {
  bool enable = false;
  std::string device = "utun198";
  std::string stack = "mixed";
  bool auto_route = true;
};

// The "x-standin" block: behaviours that tests switch on, since the helper runs the kernel with a
// fixed command line and environment.
struct TestBehaviour {
  int slow_start_ms = 0;
  bool no_controller = false;
  std::optional<std::string> wrong_version;
  bool sniffing_off = false;
  std::optional<std::string> tun_fail;  // the reason the TUN error line gives
  bool ignore_sigterm = false;
  std::optional<int> die_after_ms;
  // Folder of the stand-in macOS tools whose state file holds the simulated routing table; empty:
  // the folder the build installed the tools in.
  std::string tools_dir;
};

struct RuleConfig {
  std::string type;     // upper case: "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR", "MATCH", ...
  std::string payload;  // empty for "MATCH"
  std::string target;
};

struct StandinConfig {
  std::optional<std::uint16_t> mixed_port;  // absent: no mixed listener; 0: any free port
  bool allow_lan = false;
  std::optional<std::string> controller_host;  // absent: no controller
  std::uint16_t controller_port = 0;           // 0: any free port
  std::string secret;
  std::string mode = "rule";  // "rule", "global" or "direct"
  TunConfig tun;
  bool sniffing = false;
  std::vector<std::string> proxies;  // node names in document order
  std::vector<std::string> proxy_types;
  std::vector<ProxyGroupConfig> groups;
  std::vector<RuleConfig> rules;  // the kinds the stand-in applies, in document order
  TestBehaviour behaviour;
  std::vector<std::string> warnings;  // entries left out, for the log
};

// Reads the configuration text; the error names the key that cannot be used.
[[nodiscard]] Result<StandinConfig, std::string> parse_config(const std::string& text);

// Reads the file and parses it; the error says what went wrong, the path included.
[[nodiscard]] Result<StandinConfig, std::string> load_config(const std::string& path);

// "rule", "global" or "direct" in lower case, or nothing for any other text.
[[nodiscard]] std::optional<std::string> normalise_mode(const std::string& text);

}  // namespace vorla::kernel_standin

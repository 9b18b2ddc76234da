// The kernel's configuration: the subscription's YAML mapping with the program's fixed settings
// laid over it (ports, controller, TUN block, geo data, sniffer, DNS filters, profile store), the
// proxy group and node the start procedure selects afterwards, the "config.yaml" writer of the
// data folder's "kernel" folder, and the reader of its DNS mode.
//
// Every function is a plain function without shared state: the builder works on its own copies,
// the file functions take no lock (the writer serialises only its own temporary file). Any thread.
// Failures are the user's Chinese sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/yaml.hpp"

namespace vorla::kernel_config {

inline constexpr std::uint16_t kMixedPort = 7899;
inline constexpr std::string_view kKernelDirName = "kernel";
inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kTunDevice = "utun198";
// Also the node list's answer for a subscription it cannot read.
inline constexpr std::string_view kUnreadableSubscription = "订阅内容无法解析。";

struct KernelConfig {
  std::string text;                  // the whole configuration as YAML
  std::string controller;            // "127.0.0.1:<port>", as written
  std::string secret;                // as written (untrimmed)
  std::optional<std::string> group;  // select `node` in `group` after the start, when both are set
  std::optional<std::string> node;
  std::uint16_t mixed_port = kMixedPort;
};

// One entry of "proxy-groups": the trimmed name, the trimmed non-blank text members in order,
// and the trimmed "type" ("" when absent or not a text).
struct ProxyGroup {
  std::string name;
  std::vector<std::string> members;
  std::string kind;
  friend bool operator==(const ProxyGroup&, const ProxyGroup&) = default;
};

// "rule" and "global" as they are, "tun" as "rule"; "direct" and anything else refused.
[[nodiscard]] Result<std::string, std::string> check_proxy_mode(std::string_view mode);

// The start procedure's entry: checks the controller address ("127.0.0.1:<port>", trimmed) and
// the mode ("rule", "global" or "tun", the last one switching the TUN block on), then builds.
[[nodiscard]] Result<KernelConfig, std::string> write_kernel_config(
    std::string_view subscription, std::string_view mode, std::optional<std::string_view> node,
    std::string_view secret, std::string_view controller);

// The configuration for a kernel mode ("rule" or "global"), as write_kernel_config calls it.
[[nodiscard]] Result<KernelConfig, std::string> build_kernel_config(
    std::string_view subscription, std::string_view kernel_mode,
    std::optional<std::string_view> node, std::string_view secret, bool tun,
    std::string_view controller);

// Sets "tun" of the mapping to a new mapping holding only "enable": false.
void disable_tun_block(yaml::Node& config);

// Writes "<data_dir>/kernel/config.yaml" whole (mode 0600, temporary file and rename, also over
// an older file of another mode); creates the data folder (0700) and "kernel" when missing. After
// a failure no temporary file of this writer is left in the folder.
[[nodiscard]] Status<std::string> write_config_file(const std::filesystem::path& data_dir,
                                                    std::string_view text);

// The DNS "enhanced-mode" of "<data_dir>/kernel/config.yaml" for display ("Fake-IP", "Normal",
// "Redir-Host", "Hosts", or any other value in lower case); "" when nothing can be read.
[[nodiscard]] std::string read_dns_mode(const std::filesystem::path& data_dir);
// The same reading of a configuration text.
[[nodiscard]] std::string dns_mode_of(std::string_view config_text);

// Reads of a subscription mapping (tags looked through).
[[nodiscard]] std::vector<ProxyGroup> read_proxy_groups(const yaml::Node& config);
// The trimmed, non-blank "name" texts of the mapping items of "proxies", in document order.
[[nodiscard]] std::vector<std::string> read_node_names(const yaml::Node& config);
// "自动选择", "节点选择", "故障转移", "负载均衡", "手动选择", "GLOBAL", "PROXY", or any name with
// "全部".
[[nodiscard]] bool is_reserved_group_name(std::string_view name);

}  // namespace vorla::kernel_config

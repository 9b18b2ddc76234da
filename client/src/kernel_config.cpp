// The configuration builder: the subscription's mapping with the fixed settings laid over it in
// their fixed order (set keeps a key's place, a new key goes to the end, a removal swaps the last
// key in), and the choice of the group and node to select.
#include "client/kernel_config.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/white_space.hpp"
#include "kernel_config_internal.hpp"

namespace vorla::kernel_config {
namespace {

using yaml::Node;

constexpr std::string_view kBadController = "内核控制口不可用。";
constexpr std::string_view kUnknownMode = "未知的代理模式。";
constexpr std::string_view kNoDirectMode = "已不再提供直连模式。";
constexpr std::string_view kBlankSecret = "内核控制口令为空。";
constexpr std::string_view kNoNodes = "订阅里没有节点。";
constexpr std::string_view kNodeNotInSubscription = "所选节点不在订阅里。";
constexpr std::string_view kCannotWrite = "订阅内容无法写成内核配置。";
constexpr std::string_view kControllerPrefix = "127.0.0.1:";
constexpr std::string_view kGlobalGroup = "GLOBAL";

// The domain patterns and resolvers left to us: the push service of the platform vendor (the
// sniffer must not touch its long-lived connections), a phone maker's app market (its addresses
// must not be fake), and the two resolvers of a TUN start whose subscription names none.
constexpr std::string_view kPushServicePattern = "+.push.apple.com";
constexpr std::string_view kAppMarketPattern = "+.market.xiaomi.com";
constexpr std::string_view kDohResolver = "https://dns.alidns.com/dns-query";
constexpr std::string_view kDotResolver = "tls://223.5.5.5:853";

Node texts(std::initializer_list<std::string_view> items) {
  Node seq = Node::sequence();
  for (std::string_view t : items) seq.push_back(Node::text(std::string(t)));
  return seq;
}

Node integers(std::initializer_list<std::int64_t> items) {
  Node seq = Node::sequence();
  for (std::int64_t i : items) seq.push_back(Node::integer(i));
  return seq;
}

Node tun_block() {
  Node tun = Node::mapping();
  tun.set("enable", Node::boolean(true));
  // One of the stacks the kernel knows ("system", "gvisor", "mixed").
  tun.set("stack", Node::text("mixed"));
  tun.set("device", Node::text(std::string(kTunDevice)));
  tun.set("auto-route", Node::boolean(true));
  tun.set("auto-detect-interface", Node::boolean(true));
  tun.set("dns-mode", Node::text("native"));
  tun.set("dns-hijack", texts({"any:53", "tcp://any:53"}));
  return tun;
}

Node sniffer_block() {
  Node http = Node::mapping();
  http.set("ports", integers({80, 443}));
  http.set("override-destination", Node::boolean(false));
  Node tls = Node::mapping();
  tls.set("ports", integers({443}));
  Node sniff = Node::mapping();
  sniff.set("HTTP", std::move(http));
  sniff.set("TLS", std::move(tls));

  Node sniffer = Node::mapping();
  sniffer.set("enable", Node::boolean(true));
  sniffer.set("parse-pure-ip", Node::boolean(true));
  sniffer.set("force-dns-mapping", Node::boolean(true));
  sniffer.set("override-destination", Node::boolean(false));
  sniffer.set("sniff", std::move(sniff));
  sniffer.set("skip-domain", texts({kPushServicePattern}));
  sniffer.set("skip-dst-address",
              texts({"91.105.192.0/23", "91.108.4.0/22", "91.108.8.0/21", "91.108.16.0/21",
                     "91.108.56.0/22", "95.161.64.0/20", "149.154.160.0/20", "185.76.151.0/24",
                     "2001:67c:4e8::/48", "2001:b28:f23c::/47", "2001:b28:f23f::/48",
                     "2a0a:f280:203::/48"}));
  return sniffer;
}

// The top value of "fake-ip-filter" is taken as it stands (a tagged value is neither a text nor
// a sequence); its items are looked through.
std::vector<std::string> existing_fake_ip_filter(const Node& dns) {
  std::vector<std::string> out;
  const Node* v = dns.find("fake-ip-filter");
  if (v == nullptr || v->is_tagged()) return out;
  if (const std::string* t = v->as_text()) {
    out.push_back(*t);
  } else if (v->is_sequence()) {
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (const std::string* item = v->item(i).as_text()) out.push_back(*item);
    }
  }
  return out;
}

bool usable_nameserver(const Node* v) {
  if (v == nullptr || v->is_tagged()) return false;
  if (const std::string* t = v->as_text()) return !trim_white_space(*t).empty();
  if (!v->is_sequence()) return false;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const std::string* item = v->item(i).as_text();
    if (item != nullptr && !trim_white_space(*item).empty()) return true;
  }
  return false;
}

void merge_dns(Node& config, bool tun) {
  const Node* existing = config.find("dns");
  if (existing == nullptr || existing->is_mapping()) {
    Node& dns = config.ensure_mapping("dns");
    std::vector<std::string> filter = existing_fake_ip_filter(dns);
    for (std::string_view fixed :
         {std::string_view("*"), std::string_view("+.lan"), std::string_view("+.local"),
          std::string_view("time.*.com"), std::string_view("ntp.*.com"), kAppMarketPattern}) {
      if (std::find(filter.begin(), filter.end(), fixed) == filter.end())
        filter.emplace_back(fixed);
    }
    Node list = Node::sequence();
    list.reserve(filter.size());
    for (std::string& f : filter) list.push_back(Node::text(std::move(f)));
    dns.set("fake-ip-filter", std::move(list));
  }
  if (!tun) return;
  Node& dns = config.ensure_mapping("dns");
  if (!usable_nameserver(dns.find("nameserver"))) {
    dns.set("nameserver", texts({kDohResolver, kDotResolver}));
    if (dns.find("default-nameserver") == nullptr) {
      dns.set("default-nameserver", texts({"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
    }
  }
  dns.set("enable", Node::boolean(true));
}

// Doors to the kernel that a subscription may not open: a web UI served from a path it names (or
// downloads), and controllers on a TLS port, a Unix socket or a named pipe, which the per-start
// secret does not guard. The root helper refuses each of them in TUN mode.
constexpr std::array<std::string_view, 6> kSubscriptionControlKeys = {
    "external-ui",          "external-ui-url",          "external-ui-name",
    "external-controller-tls", "external-controller-unix", "external-controller-pipe"};

// The kernel's NTP client can set the system clock from what it hears, and in TUN mode the
// kernel runs as root; the root helper refuses a TUN configuration that asks for it.
void keep_the_system_clock(Node& config) {
  if (Node* ntp = config.find("ntp"); ntp != nullptr && ntp->is_mapping()) {
    ntp->remove("write-to-system");
  }
}

void lay_fixed_settings(Node& config, std::string_view kernel_mode, std::string_view secret,
                        bool tun, std::string_view controller) {
  config.set("mode", Node::text(std::string(kernel_mode)));
  config.set("mixed-port", Node::integer(kMixedPort));
  config.set("port", Node::integer(0));
  config.set("socks-port", Node::integer(0));
  config.set("redir-port", Node::integer(0));
  config.set("tproxy-port", Node::integer(0));
  config.remove("listeners");
  config.set("allow-lan", Node::boolean(false));
  config.set("bind-address", Node::text("127.0.0.1"));
  config.set("external-controller", Node::text(std::string(controller)));
  config.set("secret", Node::text(std::string(secret)));
  for (std::string_view key : kSubscriptionControlKeys) config.remove(key);
  keep_the_system_clock(config);
  if (tun) {
    config.set("tun", tun_block());
  } else {
    disable_tun_block(config);
  }
  config.set("geodata-mode", Node::boolean(false));
  config.set("geo-auto-update", Node::boolean(false));
  config.set("unified-delay", Node::boolean(true));
  config.set("tcp-concurrent", Node::boolean(false));
  config.set("find-process-mode", Node::text("strict"));
  config.set("sniffer", sniffer_block());
  merge_dns(config, tun);
  Node& profile = config.ensure_mapping("profile");
  profile.set("store-selected", Node::boolean(true));
  profile.set("store-fake-ip", Node::boolean(true));
}

struct Selection {
  std::optional<std::string> group;
  std::optional<std::string> node;
};

Selection choose_selection(const Node& config, std::string_view kernel_mode,
                           std::optional<std::string_view> node, std::string_view first_name) {
  const std::vector<GroupView> groups = group_views(config);
  if (kernel_mode == "global") {
    if (node) return {std::string(kGlobalGroup), std::string(*node)};
    for (const GroupView& g : groups) {
      if (g.name == "自动选择" || g.kind == "url-test")
        return {std::string(kGlobalGroup), std::string(g.name)};
    }
    return {std::string(kGlobalGroup), std::string(first_name)};
  }
  if (!node) return {};
  const GroupView* reserved = nullptr;
  for (const GroupView& g : groups) {
    if (!group_lists(g, *node)) continue;
    if (!is_reserved_group_name(g.name)) return {std::string(g.name), std::string(*node)};
    if (reserved == nullptr) reserved = &g;
  }
  return {std::string(reserved != nullptr ? reserved->name : kGlobalGroup), std::string(*node)};
}

}  // namespace

Result<std::string, std::string> check_proxy_mode(std::string_view mode) {
  if (mode == "rule" || mode == "tun") return std::string("rule");
  if (mode == "global") return std::string("global");
  if (mode == "direct") return fail(std::string(kNoDirectMode));
  return fail(std::string(kUnknownMode));
}

Result<KernelConfig, std::string> write_kernel_config(std::string_view subscription,
                                                      std::string_view mode,
                                                      std::optional<std::string_view> node,
                                                      std::string_view secret,
                                                      std::string_view controller) {
  const std::string_view address = trim_white_space(controller);
  if (address.size() <= 9 || !address.starts_with(kControllerPrefix) || address.ends_with(':')) {
    return fail(std::string(kBadController));
  }
  std::string kernel_mode;
  bool tun = false;
  if (mode.size() == 3) {
    if (mode != "tun") return fail(std::string(kUnknownMode));
    kernel_mode = "rule";
    tun = true;
  } else {
    Result<std::string, std::string> checked = check_proxy_mode(mode);
    if (!checked) return fail(checked.error());
    kernel_mode = std::move(checked).value();
  }
  return build_kernel_config(subscription, kernel_mode, node, secret, tun, address);
}

Result<KernelConfig, std::string> build_kernel_config(std::string_view subscription,
                                                      std::string_view kernel_mode,
                                                      std::optional<std::string_view> node,
                                                      std::string_view secret, bool tun,
                                                      std::string_view controller) {
  try {
    if (trim_white_space(secret).empty()) return fail(std::string(kBlankSecret));
    Result<Node, yaml::ParseError> parsed = yaml::parse(subscription);
    if (!parsed || !parsed->is_mapping()) return fail(std::string(kUnreadableSubscription));
    Node config = std::move(parsed).value();
    // The configuration is the mapping itself; a tag on the document has no meaning to the kernel.
    config.clear_tag();

    Selection selection;
    {
      // Views into `config`: used up before the overlay changes it.
      const std::vector<std::string_view> names = node_name_views(config);
      if (names.empty()) return fail(std::string(kNoNodes));
      if (node && std::find(names.begin(), names.end(), *node) == names.end()) {
        return fail(std::string(kNodeNotInSubscription));
      }
      selection = choose_selection(config, kernel_mode, node, names.front());
    }

    lay_fixed_settings(config, kernel_mode, secret, tun, controller);
    Result<std::string, std::string> text = yaml::emit(config);
    if (!text) return fail(std::string(kCannotWrite));

    KernelConfig out;
    out.text = std::move(text).value();
    out.controller = std::string(controller);
    out.secret = std::string(secret);
    out.group = std::move(selection.group);
    out.node = std::move(selection.node);
    out.mixed_port = kMixedPort;
    return out;
  } catch (const std::exception&) {
    return fail(std::string(kCannotWrite));
  }
}

void disable_tun_block(yaml::Node& config) {
  Node tun = Node::mapping();
  tun.set("enable", Node::boolean(false));
  config.set("tun", std::move(tun));
}

}  // namespace vorla::kernel_config

/*
 * Decides which chain of groups and node a connection belongs to, and answers queries about those
 * groups and nodes. route picks a target from the mode or from the first matching rule, and
 * resolve_locked then follows each group's current member until it reaches a name that is not a
 * group. select and set_mode change the state that later route calls read. The public methods take
 * the one lock, and the helpers ending in _locked rely on it being held.
 */
#include "proxies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vorla::kernel_standin {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string group_type_name(const std::string& type) {
  if (type == "select") return "Selector";
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  return "Relay";
}

// Address bytes of an IPv4 or IPv6 text; empty for anything else.
std::vector<unsigned char> address_bytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

bool in_cidr(const std::string& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto net = address_bytes(cidr.substr(0, slash));
  const auto addr = address_bytes(ip);
  if (net.empty() || net.size() != addr.size()) return false;
  int bits = static_cast<int>(net.size() * 8);
  if (slash != std::string::npos) {
    try {
      bits = std::stoi(cidr.substr(slash + 1));
    } catch (const std::exception&) {
      return false;
    }
  }
  if (bits < 0 || bits > static_cast<int>(net.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((net[byte] & mask) != (addr[byte] & mask)) return false;
  }
  return true;
}

const char* rule_name(const std::string& type) {
  if (type == "DOMAIN") return "Domain";
  if (type == "DOMAIN-SUFFIX") return "DomainSuffix";
  if (type == "DOMAIN-KEYWORD") return "DomainKeyword";
  if (type == "IP-CIDR" || type == "IP-CIDR6") return "IPCIDR";
  return "Match";
}

bool rule_matches(const RuleConfig& rule, const std::string& host, const std::string& ip) {
  const std::string h = lower(host);
  const std::string p = lower(rule.payload);
  if (rule.type == "MATCH") return true;
  if (rule.type == "DOMAIN") return h == p;
  if (rule.type == "DOMAIN-SUFFIX") {
    return h == p || (h.size() > p.size() && h.ends_with("." + p));
  }
  if (rule.type == "DOMAIN-KEYWORD") return !p.empty() && h.find(p) != std::string::npos;
  if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") {
    // Before an address is known, the host itself is tried, which can match only when it is
    // address text; a domain name yields no bytes and fails.
    return in_cidr(ip.empty() ? host : ip, rule.payload);
  }
  // Geo, process and the other rule kinds need data the stand-in does not carry.
  return false;
}

}  // namespace

// proxy_types is read by the index of proxies, so it must be at least as long. Each group starts
// on its first member, index 0.
ProxySet::ProxySet(const StandinConfig& config)
    : proxies_(config.proxies), rules_(config.rules), mode_(config.mode) {
  for (std::size_t i = 0; i < config.proxies.size(); ++i) {
    proxy_types_[config.proxies[i]] = config.proxy_types[i];
  }
  std::optional<ProxyGroupConfig> own_global;
  for (const auto& g : config.groups) {
    if (g.name == "GLOBAL") {
      own_global = g;
    } else {
      groups_.push_back(Group{g, 0});
    }
  }
  ProxyGroupConfig global;
  if (own_global) {
    global = *own_global;
  } else {
    // The built-in group of global mode offers every group, then every node.
    global.name = "GLOBAL";
    global.type = "select";
    // GLOBAL is not in groups_ yet, so this loop cannot make it a member of itself.
    for (const auto& g : groups_) global.members.push_back(g.config.name);
    for (const auto& p : proxies_) global.members.push_back(p);
    global.members.push_back("DIRECT");
    global.members.push_back("REJECT");
  }
  groups_.push_back(Group{global, 0});
}

std::string ProxySet::mode() const {
  std::scoped_lock lock(mu_);
  return mode_;
}

void ProxySet::set_mode(const std::string& mode) {
  std::scoped_lock lock(mu_);
  mode_ = mode;
}

// Stores the member's position, not its name. Nothing changes unless the result is Ok, so now
// stays a valid index for any group that has members.
SelectResult ProxySet::select(const std::string& group, const std::string& member) {
  std::scoped_lock lock(mu_);
  for (auto& g : groups_) {
    if (g.config.name != group) continue;
    if (g.config.type == "load-balance" || g.config.type == "relay") {
      return SelectResult::NotSelectable;
    }
    const auto it = std::find(g.config.members.begin(), g.config.members.end(), member);
    if (it == g.config.members.end()) return SelectResult::NotMember;
    g.now = static_cast<std::size_t>(it - g.config.members.begin());
    return SelectResult::Ok;
  }
  return SelectResult::UnknownGroup;
}

// The caller must hold mu_, which is not recursive; that is why find and all share this helper.
// Built-in names are checked first, then groups, then nodes, so a group hides a node of the same
// name.
std::optional<ProxyInfo> ProxySet::find_locked(const std::string& name) const {
  if (name == "DIRECT") return ProxyInfo{"DIRECT", "Direct", std::nullopt, {}};
  if (name == "REJECT") return ProxyInfo{"REJECT", "Reject", std::nullopt, {}};
  if (name == "REJECT-DROP") return ProxyInfo{"REJECT-DROP", "RejectDrop", std::nullopt, {}};
  for (const auto& g : groups_) {
    if (g.config.name == name) {
      // A group with no member it can use shows an empty "now".
      const std::string now = g.config.members.empty() ? "" : g.config.members[g.now];
      return ProxyInfo{name, group_type_name(g.config.type), now, g.config.members};
    }
  }
  if (const auto it = proxy_types_.find(name); it != proxy_types_.end()) {
    return ProxyInfo{name, it->second, std::nullopt, {}};
  }
  return std::nullopt;
}

std::optional<ProxyInfo> ProxySet::find(const std::string& name) const {
  std::scoped_lock lock(mu_);
  return find_locked(name);
}

std::vector<ProxyInfo> ProxySet::all() const {
  std::scoped_lock lock(mu_);
  std::vector<ProxyInfo> out;
  // Dereferencing is sound here and below: the built-ins are always found, and the other names
  // come from the lists that find_locked searches.
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP"}) out.push_back(*find_locked(builtin));
  for (const auto& g : groups_) out.push_back(*find_locked(g.config.name));
  for (const auto& p : proxies_) out.push_back(*find_locked(p));
  return out;
}

// The caller must hold mu_. The result always has at least one element, which route relies on when
// it reads the front.
std::vector<std::string> ProxySet::resolve_locked(const std::string& target) const {
  std::vector<std::string> groups_seen;
  std::string current = target;
  // A group that leads back to itself ends the walk; the connection then goes out directly.
  for (int depth = 0; depth < 32; ++depth) {
    const auto g = std::find_if(groups_.begin(), groups_.end(),
                                [&](const Group& x) { return x.config.name == current; });
    if (g == groups_.end()) {
      // Groups were recorded from the outside in, so they are appended in reverse. If group A is
      // on group B and B is on node N, the chain is N, B, A.
      std::vector<std::string> chain{current};
      chain.insert(chain.end(), groups_seen.rbegin(), groups_seen.rend());
      return chain;
    }
    groups_seen.push_back(current);
    // A group with nothing to use sends the connection out directly.
    if (g->config.members.empty()) break;
    current = g->config.members[g->now];
  }
  std::vector<std::string> chain{"DIRECT"};
  chain.insert(chain.end(), groups_seen.rbegin(), groups_seen.rend());
  return chain;
}

RouteDecision ProxySet::route(const std::string& host, const std::string& ip) const {
  std::scoped_lock lock(mu_);
  RouteDecision d;
  std::string target = "DIRECT";
  if (mode_ == "global") {
    target = "GLOBAL";
    d.rule = "Global";
  } else if (mode_ == "direct") {
    d.rule = "Direct";
  } else {
    // This branch serves any mode other than "global" and "direct". If no rule matches, the target
    // stays DIRECT, with "Match" as the rule and an empty payload.
    d.rule = "Match";
    for (const auto& r : rules_) {
      if (rule_matches(r, host, ip)) {
        target = r.target;
        d.rule = rule_name(r.type);
        d.rule_payload = r.payload;
        // The first match wins, so the order of the configured rules matters.
        break;
      }
    }
  }
  d.chains = resolve_locked(target);
  // Judged on the end of the walk, so a group whose current member is REJECT rejects too.
  d.reject = d.chains.front() == "REJECT" || d.chains.front() == "REJECT-DROP";
  return d;
}

}  // namespace vorla::kernel_standin

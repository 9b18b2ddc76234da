// The kernel's view of its nodes and groups: the routing mode, each group's current member,
// and the chain a new connection takes under the rules. The stand-in relays every connection
// directly; the chain only says which node the real kernel would have used.
// Thread-safe: one lock guards the mode and the selections.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"

namespace vorla::kernel_standin {

struct ProxyInfo {
  std::string name;
  std::string type;              // "Direct", "Reject", "Selector", "URLTest", ... or the node's type
  std::optional<std::string> now;  // groups only
  std::vector<std::string> all;    // groups only
};

struct RouteDecision {
  std::vector<std::string> chains;  // the node first, then the groups that led to it
  std::string rule;                 // "Match", "DomainSuffix", ... or the mode's name
  std::string rule_payload;
  bool reject = false;
};

enum class SelectResult { Ok, UnknownGroup, NotSelectable, NotMember };

class ProxySet {
 public:
  explicit ProxySet(const StandinConfig& config);

  std::string mode() const;
  void set_mode(const std::string& mode);  // an already normalised mode

  [[nodiscard]] SelectResult select(const std::string& group, const std::string& member);
  [[nodiscard]] std::optional<ProxyInfo> find(const std::string& name) const;
  [[nodiscard]] std::vector<ProxyInfo> all() const;

  // host is the requested name or address text; ip the address connected to (may be empty).
  [[nodiscard]] RouteDecision route(const std::string& host, const std::string& ip) const;

 private:
  struct Group {
    ProxyGroupConfig config;
    std::size_t now = 0;
  };
  std::vector<std::string> resolve_locked(const std::string& target) const;
  std::optional<ProxyInfo> find_locked(const std::string& name) const;

  std::vector<std::string> proxies_;
  std::map<std::string, std::string> proxy_types_;
  std::vector<RuleConfig> rules_;
  mutable std::mutex mu_;
  std::string mode_;
  std::vector<Group> groups_;  // GLOBAL last
};

}  // namespace vorla::kernel_standin

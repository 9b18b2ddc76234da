// Reads of a subscription mapping that the builder and the node list share.
#include "base/white_space.hpp"
#include "client/kernel_config.hpp"
#include "kernel_config_internal.hpp"

namespace vorla::kernel_config {
namespace {

// The trimmed text of a text node, or "" for anything else.
std::string_view trimmed_text(const yaml::Node* n) {
  if (n == nullptr) return {};
  const std::string* t = n->as_text();
  return t == nullptr ? std::string_view() : trim_white_space(*t);
}

}  // namespace

std::vector<GroupView> group_views(const yaml::Node& config) {
  std::vector<GroupView> out;
  const yaml::Node* groups = config.find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return out;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const yaml::Node& g = groups->item(i);
    if (!g.is_mapping()) continue;
    const std::string_view name = trimmed_text(g.find("name"));
    // An entry with a missing, blank or non-text name is skipped, which keeps the rule that a
    // view's name is never empty.
    if (name.empty()) continue;
    const yaml::Node* members = g.find("proxies");
    // A group without a "proxies" sequence is kept with null members, so readers of the views must
    // test the pointer first.
    out.push_back({name, trimmed_text(g.find("type")),
                   members != nullptr && members->is_sequence() ? members : nullptr});
  }
  return out;
}

bool group_lists(const GroupView& group, std::string_view name) {
  // trimmed_text gives "" for members that are not text, so an empty name would match them; it is
  // turned away here. Members are compared trimmed, so name must come trimmed too.
  if (group.members == nullptr || name.empty()) return false;
  for (std::size_t m = 0; m < group.members->size(); ++m) {
    if (trimmed_text(&group.members->item(m)) == name) return true;
  }
  return false;
}

std::vector<std::string_view> node_name_views(const yaml::Node& config) {
  std::vector<std::string_view> out;
  const yaml::Node* proxies = config.find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return out;
  out.reserve(proxies->size());
  for (std::size_t i = 0; i < proxies->size(); ++i) {
    const yaml::Node& p = proxies->item(i);
    if (!p.is_mapping()) continue;
    const std::string_view name = trimmed_text(p.find("name"));
    // Repeated names are kept, in document order; the builder takes the first one as its fallback
    // node.
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// Copies the views into owned strings, so the result may outlive config. Blank and non-text
// members are dropped, and a group left with none still appears.
std::vector<ProxyGroup> read_proxy_groups(const yaml::Node& config) {
  std::vector<ProxyGroup> out;
  for (const GroupView& g : group_views(config)) {
    ProxyGroup group{std::string(g.name), {}, std::string(g.kind)};
    if (g.members != nullptr) {
      for (std::size_t m = 0; m < g.members->size(); ++m) {
        const std::string_view member = trimmed_text(&g.members->item(m));
        if (!member.empty()) group.members.emplace_back(member);
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<std::string> read_node_names(const yaml::Node& config) {
  const std::vector<std::string_view> views = node_name_views(config);
  return std::vector<std::string>(views.begin(), views.end());
}

// choose_selection falls back on a reserved group only when no other group lists the node. The
// listed names must match exactly, case included, while "全部" counts anywhere in the name.
bool is_reserved_group_name(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"自动选择", "节点选择", "故障转移", "负载均衡",
                                                   "手动选择", "GLOBAL",   "PROXY"};
  for (std::string_view r : kReserved) {
    if (name == r) return true;
  }
  return name.find("全部") != std::string_view::npos;
}

}  // namespace vorla::kernel_config

// The node list read from a fetched subscription.
#include "client/nodes.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/kernel_config.hpp"
#include "client/subscribe.hpp"

namespace vorla::nodes {
namespace {

using kernel_config::ProxyGroup;
using yaml::Node;

// Turns a fetched subscription body into the list of nodes to show, and that list into JSON.
// read_node_list parses the body as a mapping, decoding it first if need be, then maps each member
// name to the first group worth showing as a tag. It walks "proxies" with that map at hand,
// leaving out built-in types and nameless entries, and gives out ids once the list is complete.
// Failures, exceptions included, come back as the one text made here.
std::string unreadable() { return std::string(kernel_config::kUnreadableSubscription); }

std::optional<Node> parse_mapping(std::string_view text) {
  Result<Node, yaml::ParseError> parsed = yaml::parse(text);
  if (!parsed || !parsed->is_mapping()) return std::nullopt;
  return std::move(parsed).value();
}

// Entries that are not proxies of their own: the kernel's built-in outbounds.
bool is_builtin_type(std::string_view type) {
  const std::string lower = to_ascii_lower(type);
  return lower == "direct" || lower == "reject" || lower == "reject-drop" || lower == "pass" ||
         lower == "dns" || lower == "block";
}

// The catch-all groups say nothing about a node; "GLOBAL" may still be a tag.
bool tag_group(const ProxyGroup& g) {
  static constexpr std::string_view kExcluded[] = {"自动选择", "节点选择", "故障转移",
                                                   "负载均衡", "手动选择", "PROXY"};
  if (g.members.empty() || g.name.find("全部") != std::string::npos) return false;
  return std::find(std::begin(kExcluded), std::end(kExcluded), g.name) == std::end(kExcluded);
}

}  // namespace

// Absent and non-text values both give nullopt; a text is returned as a copy, untrimmed, so
// callers trim it themselves.
std::optional<std::string> mapping_text(const Node& mapping, std::string_view key) {
  const Node* v = mapping.find(key);
  if (v == nullptr) return std::nullopt;
  const std::string* t = v->as_text();
  if (t == nullptr) return std::nullopt;
  return *t;
}

Result<std::vector<NodeEntry>, std::string> read_node_list(std::string_view content) {
  try {
    const std::string_view trimmed = trim_white_space(content);
    if (trimmed.empty()) return fail(unreadable());
    std::optional<Node> config = parse_mapping(trimmed);
    if (!config) {
      // Decoding is tried only when the text as it stands is no mapping.
      const std::optional<std::string> decoded = decode_subscription_body(trimmed);
      if (decoded) config = parse_mapping(*decoded);
      if (!config) return fail(unreadable());
    }
    std::vector<NodeEntry> out;
    const Node* proxies = config->find("proxies");
    // No "proxies" key is a valid, empty list; a "proxies" of another type is an error.
    if (proxies == nullptr) return out;
    if (!proxies->is_sequence()) return fail(unreadable());

    // Each member's first listing group, in document order.
    const std::vector<ProxyGroup> groups = kernel_config::read_proxy_groups(*config);
    // Keys and values point into the strings of groups, which must stay alive and unchanged while
    // the map is in use.
    std::unordered_map<std::string_view, const std::string*> first_group;
    for (const ProxyGroup& g : groups) {
      if (!tag_group(g)) continue;
      // emplace leaves an existing key alone, so a node listed in groups X and then Y is tagged X.
      for (const std::string& m : g.members) first_group.emplace(m, &g.name);
    }

    out.reserve(proxies->size());
    for (std::size_t i = 0; i < proxies->size(); ++i) {
      const Node& item = proxies->item(i);
      if (!item.is_mapping()) continue;
      const std::optional<std::string> raw_name = mapping_text(item, "name");
      if (!raw_name) continue;
      const std::string_view name = trim_white_space(*raw_name);
      if (name.empty()) continue;
      const std::optional<std::string> raw_type = mapping_text(item, "type");
      const std::string_view type = raw_type ? trim_white_space(*raw_type) : std::string_view();
      if (is_builtin_type(type)) continue;

      NodeEntry entry;
      entry.name = std::string(name);
      const auto listing = first_group.find(name);
      // A node that no tag group lists shows its own type instead, which is empty when it has
      // none.
      entry.tag = listing != first_group.end() ? *listing->second : std::string(type);
      entry.region = region_of(name);
      out.push_back(std::move(entry));
    }

    // The set holds views of the names inside out, so this pass waits until out has stopped
    // growing; a reallocation would leave them dangling.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const bool repeated = !seen.insert(out[i].name).second;
      // The index is the place in out, not in "proxies": names A, B, A get the ids A, B and A#2.
      out[i].id = repeated ? out[i].name + "#" + std::to_string(i) : out[i].name;
    }
    return out;
  } catch (const std::exception&) {
    return fail(unreadable());
  }
}

nlohmann::ordered_json node_list_json(const NodeListReply& reply) {
  // Made an array from the start, so that an empty list is written as [] and not null.
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const NodeEntry& n : reply.nodes) {
    nlohmann::ordered_json e;
    e["id"] = n.id;
    e["name"] = n.name;
    e["tag"] = n.tag;
    e["region"] = n.region;
    nodes.push_back(std::move(e));
  }
  nlohmann::ordered_json out;
  out["ok"] = reply.ok;
  out["relogin"] = reply.relogin;
  out["message"] = reply.message;
  out["nodes"] = std::move(nodes);
  return out;
}

}  // namespace vorla::nodes

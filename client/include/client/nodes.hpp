// The node list of the connection panel: a subscription's proxies read into entries with an id, a
// display tag (the group that lists the node, else its type) and a region code, and the reply of
// the `load_nodes` command. The command body (session frame, summary and content fetch) lives in
// the desktop program; it hands the fetched content to read_node_list.
//
// Pure functions over their arguments; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/yaml.hpp"

namespace vorla::nodes {

struct NodeEntry {
  std::string id;      // the name; a repeated name gets "#" and its position in the list
  std::string name;    // trimmed
  std::string tag;     // the first suitable group listing it, else its trimmed type, else ""
  std::string region;  // two-letter code of the region table, or "other"
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

struct NodeListReply {
  bool ok = false;
  bool relogin = false;
  std::string message;
  std::vector<NodeEntry> nodes;  // empty on every failure
};

// {"ok", "relogin", "message", "nodes": [{"id", "name", "tag", "region"}]}, keys in this order.
[[nodiscard]] nlohmann::ordered_json node_list_json(const NodeListReply& reply);

// The nodes of a fetched subscription (plain YAML or its base64 form), or "订阅内容无法解析。"
// for content that is blank, not a mapping even after decoding, or whose "proxies" is no
// sequence. No "proxies" at all is an empty list.
[[nodiscard]] Result<std::vector<NodeEntry>, std::string> read_node_list(std::string_view content);

// The region code of a node name: the first table row whose name keyword occurs in it, else the
// first whose word keyword is a word of it (or the keyword and digits), else "other".
[[nodiscard]] std::string region_of(std::string_view name);

// The text value of `key` in a mapping (tags looked through); none when absent or not a text.
[[nodiscard]] std::optional<std::string> mapping_text(const yaml::Node& mapping,
                                                      std::string_view key);

}  // namespace vorla::nodes

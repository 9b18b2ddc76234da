// Views into a subscription mapping for the builder, which reads a few names out of documents of
// thousands of nodes and must not copy them all. Internal to the client library; the views live
// as long as the mapping they were read from and see no change made to it. Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "client/yaml.hpp"

namespace vorla::kernel_config {

struct GroupView {
  std::string_view name;                // trimmed, never empty
  std::string_view kind;                // trimmed; empty when absent or not a text
  const yaml::Node* members = nullptr;  // the "proxies" sequence, or null
};

// The entries of "proxy-groups" that ProxyGroup reads, in document order.
[[nodiscard]] std::vector<GroupView> group_views(const yaml::Node& config);
// Whether one of the group's trimmed text members is `name`.
[[nodiscard]] bool group_lists(const GroupView& group, std::string_view name);
// The node names as read_node_names reads them.
[[nodiscard]] std::vector<std::string_view> node_name_views(const yaml::Node& config);

}  // namespace vorla::kernel_config

// The node list command (load_nodes): the account's subscription fetched afresh from the service
// (never from the cache, no prefetch started) and read into the node picker's entries with their
// tags and regions (client/nodes.hpp). Never fails: every failure is a reply with ok false and no
// nodes; a refused sign-in also removes the session files and the held session.
//
// Takes the session lock only to copy the session and to clear it. Blocks its thread for the two
// requests; any thread but the main thread.
#pragma once

#include "client/nodes.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

[[nodiscard]] nlohmann::ordered_json load_nodes(AppState& state);

}  // namespace vorla::desktop

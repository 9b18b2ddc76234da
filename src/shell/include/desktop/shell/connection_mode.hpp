// The connection's mode as the front end names it, read once from a command's text: "rule" and
// "global" route through the system proxy, "tun" through the helper's TUN device. Value type;
// any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vorla::desktop {

enum class ConnectionMode { Rule, Global, Tun };

// The mode the text names, white space trimmed; none for any other text ("direct" included).
[[nodiscard]] std::optional<ConnectionMode> parse_connection_mode(std::string_view text);

// "rule", "global", "tun".
[[nodiscard]] std::string_view to_text(ConnectionMode mode);

}  // namespace vorla::desktop

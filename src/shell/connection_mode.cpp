/*
 * Converts connection modes to and from their text names; parsing trims white space but is
 * case-sensitive, so "TUN" yields nullopt.
 */
#include "desktop/shell/connection_mode.hpp"

#include "base/white_space.hpp"

namespace vorla::desktop {

std::optional<ConnectionMode> parse_connection_mode(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "rule") return ConnectionMode::Rule;
  if (trimmed == "global") return ConnectionMode::Global;
  if (trimmed == "tun") return ConnectionMode::Tun;
  return std::nullopt;
}

std::string_view to_text(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Rule:
      return "rule";
    case ConnectionMode::Global:
      return "global";
    case ConnectionMode::Tun:
      return "tun";
  }
  // Reached only by a value outside the enumerators, which falls back to "rule".
  return "rule";
}

}  // namespace vorla::desktop

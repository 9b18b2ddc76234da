// Plain text of the service's notices: the HTML body, the one-line summary and a tags text.
// Pure functions on UTF-8 texts; they never fail. Any thread.
// The results are plain text; whatever shows them must still escape them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::notice {

inline constexpr std::size_t kSummaryChars = 48;

// Block tags become line breaks, other tags vanish, style/script elements are dropped with their
// contents, entities (named and numeric) are decoded, white space is folded per line and runs of
// blank lines shrink to one.
[[nodiscard]] std::string notice_html_to_text(std::string_view html);
// The body on one line, cut to its first 48 characters (Unicode scalar values) plus "…".
[[nodiscard]] std::string notice_summary(std::string_view body);
// The items of a tags text split at "," and "，", trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> split_list_items(std::string_view text);

}  // namespace vorla::notice

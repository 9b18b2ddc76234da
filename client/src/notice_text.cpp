/*
 * Converts a notice's HTML into plain text lines, shortens text to a summary and splits
 * comma-separated lists. The conversion runs in a fixed order: tags are removed first, entities
 * are decoded next, and white space is folded line by line last. Decoding after stripping keeps an
 * escaped "&lt;b&gt;" as the visible text "<b>" instead of losing it as a tag. Malformed input
 * does not raise an error here: broken UTF-8 bytes, unknown entities and an unclosed "<" pass
 * through as text.
 */
#include "client/notice_text.hpp"

#include <cstdint>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace vorla::notice {

namespace {

// The length of the unit at text[i] in `len`: a well-formed sequence, or one byte of a broken one
// (such bytes are kept and never count as white space).
bool white_at(std::string_view text, std::size_t i, std::size_t& len) {
  const std::size_t n = utf8_sequence_length(text, i);
  // At least 1, so callers that advance by len make progress on broken bytes too.
  len = n == 0 ? 1 : n;
  return n > 0 && is_unicode_white_space(utf8_decode(text.substr(i, n)));
}

// Every run of white space as one space, none at the ends.
std::string fold_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (white_at(text, i, len)) {
      // The space is only noted here and written before the next visible character. Leading white
      // space finds out empty and trailing white space is not followed by anything, so neither end
      // gets one.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Takes the text between '<' and '>' and gives the lower-case name without slashes or attributes:
// "BR /", "br/" and "/br" all give "br".
std::string tag_name(std::string_view tag) {
  std::string_view t = trim_white_space(tag);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  t = trim_white_space(t);  // "</ p>" names "p": the first word after the slashes
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = 0;
    if (white_at(t, i, len)) {
      t = t.substr(0, i);
      break;
    }
    i += len;
  }
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return to_ascii_lower(t);
}

// Opening and closing tags share a name, so both break the line; the surplus blank lines are
// folded later by notice_html_to_text.
bool is_break_tag(std::string_view name) {
  for (const std::string_view n : {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6"}) {
    if (n == name) return true;
  }
  return false;
}

// Position of the first "</name" at or after `from`, ASCII case ignored.
std::size_t find_closing(std::string_view text, std::size_t from, std::string_view name) {
  // The name must be lower case already, because only the text is lowered for the comparison.
  const std::string needle = "</" + std::string(name);
  for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    // The length is tested first, so a short tail is not compared at all.
    if (text.size() - at >= needle.size() && to_ascii_lower(text.substr(at, needle.size())) == needle) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Copies the text outside tags, puts a newline for each break tag and drops other tags without a
// trace. The contents of style and script elements go too, since they are not text to read.
std::string strip_tags(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) {
      // No later "<" has a ">" after it either: the rest is copied as it is, in one step, so a
      // text of many "<" stays linear.
      out.append(text.substr(i));
      return out;
    }
    const std::string name = tag_name(text.substr(i + 1, close - i - 1));
    i = close + 1;
    if (is_break_tag(name)) {
      out += '\n';
    } else if (name == "style" || name == "script") {
      const std::size_t end_tag = find_closing(text, i, name);
      // The search for '>' starts at the closing tag, so a '>' inside the script or style does not
      // end it early.
      const std::size_t end = end_tag == std::string_view::npos ? end_tag : text.find('>', end_tag);
      if (end == std::string_view::npos) return out;  // no end of the element: the rest is dropped
      // Also skips the closing tag itself. tag_name would read it as another "style" or "script",
      // and the search for its end would swallow the text that follows.
      i = end + 1;
    }
  }
  return out;
}

// The code of "#x1F" / "#31" (one optional "+" before the digits); none when invalid.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name.front() == 'x' || name.front() == 'X') {
    base = 16;
    name.remove_prefix(1);
  }
  // The sign may be the last character, which is why emptiness is tested after it is removed.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : name) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Long digit runs are refused on 32-bit overflow instead of wrapping to some other character.
    // In "#x1F" the value goes 1, then 1 * 16 + 15 = 31.
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  // Surrogates and values above the Unicode range have no valid UTF-8 form.
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Names are case-sensitive here and come without '&' and ';'. None means the caller keeps the '&'
// as text.
std::optional<std::string> entity_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  // Becomes an ordinary space, which is then folded like any other.
  if (name == "nbsp") return " ";
  if (const auto cp = numeric_reference(name)) {
    std::string out;
    append_utf8(out, *cp);
    return out;
  }
  return std::nullopt;
}

// Makes one pass and does not decode its own output: "&amp;lt;" gives "&lt;", not "<".
std::string decode_entities(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  std::size_t semi = std::string_view::npos;  // cached: the first ";" after the current "&"
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    // Searched again only once the known ';' has been passed, so several '&' before one ';' share
    // a single search.
    if (semi == std::string_view::npos || semi <= amp) semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      // No ';' is left, so nothing more can be decoded; the tail from this '&' on is copied below.
      i = amp;
      break;
    }
    if (auto decoded = entity_text(text.substr(amp + 1, semi - amp - 1))) {
      out += *decoded;
      i = semi + 1;
    } else {
      out += '&';
      // Steps over the '&' alone, because the span up to ';' may hold a real entity: in "a & b
      // &lt;" the first try fails and the second gives '<'.
      i = amp + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

std::string notice_html_to_text(std::string_view html) {
  const std::string text = decode_entities(strip_tags(html));
  std::vector<std::string> lines;
  bool last_blank = true;  // leading blank lines are dropped
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + start, end - start);
    if (end < text.size() && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = fold_white_space(raw);
    const bool blank = line.empty();
    // Keeps one blank line out of a run. "<p>a</p><p>b</p>" becomes "\na\n\nb\n" after stripping
    // and ends as "a", a blank line and "b".
    if (!blank || !last_blank) lines.push_back(std::move(line));
    last_blank = blank;
    start = next;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

std::string notice_summary(std::string_view body) {
  const std::string folded = fold_white_space(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < folded.size();) {
    // Tested only while text remains, so a body of exactly kSummaryChars characters gets no
    // ellipsis. The cut falls between characters because i moves by whole sequences.
    if (chars == kSummaryChars) return folded.substr(0, i) + "…";
    const std::size_t n = utf8_sequence_length(folded, i);
    i += n == 0 ? 1 : n;  // a broken byte counts as one character, as it is shown
    ++chars;
  }
  return folded;
}

// Splits at ASCII and full-width commas, trims each part and leaves out empty ones: "a, b,,c"
// gives a, b and c.
std::vector<std::string> split_list_items(std::string_view text) {
  static constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    // Holds the byte length of the separator found; 0 means the end of the text was reached and
    // this is the last part.
    std::size_t sep = 0;
    while (end < text.size()) {
      if (text[end] == ',') {
        sep = 1;
        break;
      }
      if (text.substr(end, kFullWidthComma.size()) == kFullWidthComma) {
        sep = kFullWidthComma.size();
        break;
      }
      ++end;
    }
    const std::string_view item = trim_white_space(text.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    if (sep == 0) break;
    start = end + sep;
  }
  return items;
}

}  // namespace vorla::notice

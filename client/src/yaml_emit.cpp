// Our YAML writer. Every scalar is written so that it reads back as the same value of the same
// type: a plain scalar stays plain (its reader resolves it as before), unless it cannot stand on
// one line of block layout, in which case a text is double-quoted; quoted and block scalars become
// single- or double-quoted texts; values of ours are plain only where no schema reads them as
// anything but text.
#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "client/yaml.hpp"
#include "yaml_internal.hpp"

namespace vorla::yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
// Readers take an implicit key of at most 1024 characters; longer ones are written with "? ".
constexpr std::size_t kMaxImplicitKey = 1000;

struct Scan {
  bool utf8 = true;
  bool plain = true;   // fits a plain scalar on one line of block layout
  bool single = true;  // fits a single-quoted scalar on one line
};

bool breaks_quoting(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool is_indicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

Scan scan(std::string_view s) {
  Scan r;
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.starts_with("---") ||
      s.starts_with("...")) {
    r.plain = false;
  }
  if (!s.empty() && is_indicator(s[0])) {
    // "-", "?" and ":" may open a plain scalar when a non-space follows.
    const bool opener = s[0] == '-' || s[0] == '?' || s[0] == ':';
    if (!opener || s.size() < 2 || s[1] == ' ') r.plain = false;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        r.plain = r.single = false;
      } else if (b == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) {
        r.plain = false;
      } else if (b == '#' && i > 0 && s[i - 1] == ' ') {
        r.plain = false;
      }
      ++i;
      continue;
    }
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(s, i, &maximal);
    if (n == 0) {
      r.utf8 = r.plain = r.single = false;
      return r;
    }
    if (breaks_quoting(utf8_decode(s.substr(i, n)))) r.plain = r.single = false;
    i += n;
  }
  return r;
}

// Texts of ours stay plain only when no common schema (the core schema, or the older one with
// yes/no/on/off, sexagesimal and underscored numbers) could read them as something else.
bool reads_as_text_everywhere(std::string_view s) {
  if (resolve_plain(s) != Kind::Text) return false;
  static constexpr std::string_view kOld[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                              "N",  "no",  "No",  "NO",  "on",  "On",
                                              "ON", "off", "Off", "OFF", "=",   "<<"};
  for (std::string_view w : kOld) {
    if (s == w) return false;
  }
  // Anything that opens like a number (dates, times, "1_000", "+.5" ...) is quoted.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i < s.size() && digit(s[i])) return false;
  if (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) return false;
  return true;
}

void hex_escape(std::string& out, char prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(cp >> (4 * d)) & 0xF];
}

void write_double(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      std::size_t j = i;
      while (j < s.size() && s[j] >= 0x20 && s[j] < 0x7F && s[j] != '"' && s[j] != '\\') ++j;
      if (j > i) {
        out.append(s.substr(i, j - i));
        i = j;
        continue;
      }
      out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t maximal = 0;
    const std::size_t n = b < 0x80 ? 1 : utf8_sequence_length(s, i, &maximal);
    const char32_t cp = n == 1 ? b : utf8_decode(s.substr(i, n));
    switch (cp) {
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          hex_escape(out, 'x', cp, 2);
        } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          hex_escape(out, 'u', cp, 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void write_single(std::string& out, std::string_view s) {
  out += '\'';
  for (std::size_t i = 0; i <= s.size();) {
    const std::size_t q = std::min(s.find('\'', i), s.size());
    out.append(s.substr(i, q - i));
    if (q == s.size()) break;
    out += "''";
    i = q + 1;
  }
  out += '\'';
}

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_uri_char(char c) {
  return is_word_char(c) ||
         std::string_view("#;/?:@&=+$,_.!~*'()[]").find(c) != std::string_view::npos;
}

// A tag as written: "!!suffix" for the core prefix, "!suffix" for a local tag of plain tag
// characters, the verbatim "!<...>" form (bytes outside the URI characters %-escaped) otherwise.
std::string tag_text(const std::string& tag) {
  if (tag == "!") return tag;
  if (tag.starts_with(kCorePrefix)) {
    const std::string_view suffix = std::string_view(tag).substr(kCorePrefix.size());
    bool word = !suffix.empty();
    for (char c : suffix) word = word && is_word_char(c);
    if (word) return "!!" + std::string(suffix);
  }
  if (tag.size() > 1 && tag[0] == '!') {
    bool plain = true;
    for (char c : std::string_view(tag).substr(1)) {
      plain = plain && is_uri_char(c) && c != '!' && c != ',' && c != '[' && c != ']' && c != '#';
    }
    if (plain) return tag;
  }
  std::string out = "!<";
  for (char c : tag) {
    // The parser's verbatim form stops at "#", "[" and "]": those are escaped too.
    if (is_uri_char(c) && c != '#' && c != '[' && c != ']') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + ">";
}

class Emitter {
 public:
  Result<std::string, std::string> run(const Node& root) {
    if (root.is_scalar()) {
      bool empty = false;
      if (!scalar(root, empty)) return fail(error_);
      if (!out_.empty()) out_ += '\n';
    } else if (root.size() == 0) {
      if (!root.tag().empty()) out_ += tag_text(root.tag()) + ' ';
      out_ += root.is_mapping() ? "{}\n" : "[]\n";
    } else {
      if (!root.tag().empty()) out_ += "--- " + tag_text(root.tag()) + '\n';
      if (!(root.is_mapping() ? mapping(root, 0, false) : sequence(root, 0, false)))
        return fail(error_);
    }
    return std::move(out_);
  }

 private:
  // Appends "tag value"; `empty` tells whether the value itself took no characters.
  bool scalar(const Node& n, bool& empty) {
    const std::string& s = n.scalar();
    if (!n.tag().empty()) {
      out_ += tag_text(n.tag());
      if (!(n.style() == ScalarStyle::Plain && s.empty())) out_ += ' ';
    }
    empty = false;
    if (n.style() == ScalarStyle::Plain && s.empty()) {
      empty = true;
      return true;
    }
    const Scan sc = scan(s);
    if (!sc.utf8) {
      error_ = "a text that is not UTF-8";
      return false;
    }
    switch (n.style()) {
      case ScalarStyle::Plain:
        if (sc.plain) {
          out_ += s;
          return true;
        }
        // A core tag keeps a quoted scalar's type (the reader resolves it by the tag).
        if (n.kind() != Kind::Text && n.tag().empty()) {
          error_ = "a plain scalar that fits no line: " + s.substr(0, 40);
          return false;
        }
        write_double(out_, s);
        return true;
      case ScalarStyle::Any:
        if (sc.plain && reads_as_text_everywhere(s)) {
          out_ += s;
        } else {
          write_double(out_, s);
        }
        return true;
      case ScalarStyle::SingleQuoted:
        if (sc.single) {
          write_single(out_, s);
        } else {
          write_double(out_, s);
        }
        return true;
      case ScalarStyle::DoubleQuoted:
      case ScalarStyle::Literal:
      case ScalarStyle::Folded:
        write_double(out_, s);
        return true;
    }
    return true;
  }

  void indent(std::size_t n) { out_.append(n, ' '); }

  // The rest of a line after "key:", ":" or "-" (at column `at`), and the lines of the value.
  bool value(const Node& v, std::size_t at, bool compact) {
    if (v.is_scalar()) {
      out_ += ' ';
      bool empty = false;
      if (!scalar(v, empty)) return false;
      if (empty && v.tag().empty()) out_.pop_back();
      out_ += '\n';
      return true;
    }
    if (v.size() == 0) {
      out_ += ' ';
      if (!v.tag().empty()) out_ += tag_text(v.tag()) + ' ';
      out_ += v.is_mapping() ? "{}\n" : "[]\n";
      return true;
    }
    bool inline_first = compact && v.tag().empty();
    if (inline_first) {
      out_ += ' ';
    } else {
      if (!v.tag().empty()) out_ += ' ' + tag_text(v.tag());
      out_ += '\n';
    }
    return v.is_mapping() ? mapping(v, at + 2, inline_first) : sequence(v, at + 2, inline_first);
  }

  bool mapping(const Node& m, std::size_t at, bool inline_first) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i > 0 || !inline_first) indent(at);
      const Node& k = m.key(i);
      if (!k.is_scalar()) {
        error_ = "a collection as a key";
        return false;
      }
      const std::size_t start = out_.size();
      bool empty = false;
      if (!scalar(k, empty)) return false;
      if (empty || out_.size() - start > kMaxImplicitKey) {
        std::string written = out_.substr(start);
        out_.resize(start);
        out_ += '?';
        if (!written.empty()) out_ += ' ' + written;
        out_ += '\n';
        indent(at);
      }
      out_ += ':';
      if (!value(m.value(i), at, false)) return false;
    }
    return true;
  }

  bool sequence(const Node& s, std::size_t at, bool inline_first) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i > 0 || !inline_first) indent(at);
      out_ += '-';
      if (!value(s.item(i), at, true)) return false;
    }
    return true;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

Result<std::string, std::string> emit(const Node& root) {
  try {
    Emitter e;
    return e.run(root);
  } catch (const std::exception&) {
    return fail(std::string("allocation failed"));
  }
}

}  // namespace vorla::yaml

// The one JSON reader of the program for text it did not write itself in this run: the program's
// own record files, service answers, the catalogue, the update manifest, the kernel baseline and
// the helper's frames. It is a SAX builder over nlohmann, so nesting is limited before a value is
// built and a key given twice is seen (a DOM parse would silently keep one of the two).
//
// Always: exactly one JSON value, only JSON white space after it, no comments, well-formed UTF-8
// inside strings, at most max_depth nested arrays and objects. The rules that differ between
// readers are explicit in JsonRules. Pure; any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vorla {

// Untrusted input is refused past this many levels of arrays and objects (a record file of the
// program is one level, its lists two or three).
inline constexpr std::size_t kMaxJsonDepth = 64;

// What a key given twice in one object does.
enum class DuplicateKey {
  // The whole text is refused: the program's own records, where a second key means the file is
  // not one the program wrote.
  Refuse,
  // The member holds a discarded value (is_discarded()), which no type check accepts: a reader
  // that refuses a known key given twice but ignores unknown keys, twice or not (the catalogue).
  MarkUnusable,
  // The later value replaces the earlier one, as nlohmann's own parser does: service answers and
  // the update manifest, whose readers never asked for more.
  LastWins,
};

struct JsonRules {
  DuplicateKey duplicate_key = DuplicateKey::Refuse;
  // A leading byte-order mark is not JSON white space. nlohmann skips it unasked; the strict
  // readers refuse it, the service-answer readers keep nlohmann's leniency.
  bool skip_byte_order_mark = false;
  std::size_t max_depth = kMaxJsonDepth;
};

// The text as one JSON value under the rules, or none.
[[nodiscard]] std::optional<nlohmann::json> parse_json(std::string_view text,
                                                       const JsonRules& rules = {});

}  // namespace vorla

// Writers for the JSON the program produces: files and replies keep their keys in insertion order
// (nlohmann::ordered_json). Pretty form: two-space indentation, one key or element per line, an
// empty list or object as [] or {}, no line break after the closing bracket; compact form: no
// white space between tokens. Non-ASCII text is written as UTF-8, unescaped.
// Pure functions; any thread. They never throw: bytes that are not UTF-8 inside a text are
// written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vorla {

[[nodiscard]] std::string to_pretty_json(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_compact_json(const nlohmann::ordered_json& value);

}  // namespace vorla

// Reading errors worded after the usual JSON-deserialiser phrasing ("invalid type: string "3",
// expected i64"), so the rejection says what was found and what the command wanted.
#include "desktop/shell/arg_reader.hpp"

#include <limits>

namespace vorla::desktop {
namespace {

// Names the value found, for the middle of an invalid_type message. Scalars show their content,
// while arrays and objects give only their kind, which keeps a large argument out of the error
// text.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump() supplies the surrounding quotes and escapes, so the text 3 appears as "3" and can't
      // be mistaken for the integer.
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Reached for binary and discarded values, which break out of the switch.
  return "unknown value";
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The pointer refers into args and is valid only while args lives unchanged. Arguments that are
// not an object count as having no keys, so a required key is then reported as missing.
const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return "missing required key " + std::string(key); }

// Writes out only on success; otherwise returns the error text. A float is refused even when
// whole: 3.0 gives "invalid type: floating point `3.0`, expected i64".
std::optional<std::string> read_integer(const nlohmann::json& v, std::int64_t& out) {
  // is_number_integer() is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it is rejected.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return "invalid value: integer `" + v.dump() + "`, expected i64";
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  return invalid_type(v, "i64");
}

}  // namespace

std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::string& out) {
  const auto* v = find_key(args, key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::int64_t& out) {
  const auto* v = find_key(args, key);
  if (!v) return missing(key);
  return read_integer(*v, out);
}

// An absent key and an explicit null both succeed with an empty optional; a value of another type
// is still an error.
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::optional<std::string>& out) {
  const auto* v = find_key(args, key);
  out.reset();
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

// Stops at the first bad element with its error, leaving the earlier ones in out: [1, "x", 3]
// fails with out holding just 1. Use out only on success.
std::optional<std::string> read_arg(const nlohmann::json& args, std::string_view key,
                                    std::vector<std::int64_t>& out) {
  const auto* v = find_key(args, key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  out.clear();
  out.reserve(v->size());
  for (const auto& element : *v) {
    std::int64_t n = 0;
    if (auto error = read_integer(element, n)) return error;
    out.push_back(n);
  }
  return std::nullopt;
}

}  // namespace vorla::desktop

// Strict reader for the program's own JSON records ("session.json", "api-base.json",
// "local-profile.json", "connection-log.json", "notice-state.json").
//
// A record is described by a table of fields (name, type, required or optional): its shape.
// Reading rules: keys the shape does not name are ignored; a key given twice anywhere, a null or a
// value of another type (an integer field given a fraction or a value outside its range included)
// makes the whole record unusable; a record may also be given as a JSON array of its values in
// field order (trailing optional fields may be left out). The text itself is read by base's JSON
// reader with its strict rules (one value, only white space after it, no byte-order mark, nesting
// up to kMaxJsonDepth). Missing optional fields read as their empty value.
//
// Pure functions over their arguments; any thread. Shapes are plain constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace vorla::json_record {

// Kept here for the readers that check a file's UTF-8 before its record (base/utf8.hpp).
using vorla::is_valid_utf8;

enum class FieldType {
  Text,
  Bool,
  U32,
  U64,
  I64,
  I64List,     // JSON array of signed 64-bit integers
  RecordList,  // JSON array of records described by Field::element
};

struct RecordShape;

struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  const RecordShape* element = nullptr;  // RecordList only; must outlive every parse
};

struct RecordShape {
  std::vector<Field> fields;
};

// One record that passed its RecordShape. Every field it lists is present (optional ones defaulted),
// so the getters cannot fail for a listed field read with its declared type.
// A plain value; one owner, not thread-safe.
class Record {
 public:
  Record() = default;
  explicit Record(nlohmann::json object) : object_(std::move(object)) {}

  [[nodiscard]] const std::string& text(std::string_view name) const;
  [[nodiscard]] bool boolean(std::string_view name) const;
  [[nodiscard]] std::uint64_t unsigned_integer(std::string_view name) const;  // U32 and U64
  [[nodiscard]] std::int64_t integer(std::string_view name) const;            // I64
  [[nodiscard]] std::vector<std::int64_t> integers(std::string_view name) const;
  [[nodiscard]] std::vector<Record> records(std::string_view name) const;
  // The checked record as a JSON object holding every field of its shape.
  [[nodiscard]] const nlohmann::json& object() const { return object_; }

 private:
  const nlohmann::json& at(std::string_view name) const;
  nlohmann::json object_ = nlohmann::json::object();
};

// The text as one JSON value under the record files' rules (base's strict JsonRules), without
// checking a shape. None when it is not such a value.
[[nodiscard]] inline std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  return parse_json(text);
}

// Checks one parsed value (an object or the array form) against `shape`.
[[nodiscard]] std::optional<Record> read_record(const nlohmann::json& value,
                                                const RecordShape& shape);

// The text as one record.
[[nodiscard]] std::optional<Record> parse_record(std::string_view text, const RecordShape& shape);

// The text as a JSON array whose every element is one record.
[[nodiscard]] std::optional<std::vector<Record>> parse_record_list(std::string_view text,
                                                                   const RecordShape& shape);

}  // namespace vorla::json_record

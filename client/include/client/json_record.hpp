// Strict reader for the program's own JSON records ("session.json", "api-base.json",
// "local-profile.json", "connection-log.json", "notice-state.json").
//
// A record is described by a table of fields (name, type, required or optional). Reading rules:
// keys the table does not name are ignored; a key given twice anywhere, a null or a value of
// another type (an integer field given a fraction or a value outside its range included) makes the
// whole record unusable; a record may also be given as a JSON array of its values in table order
// (trailing optional fields may be left out); only JSON white space may follow the value; nesting
// deeper than kMaxJsonDepth is refused. Missing optional fields read as their empty value.
//
// Pure functions over their arguments; any thread. Specs are plain constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::json_record {

inline constexpr std::size_t kMaxJsonDepth = 128;

enum class FieldType {
  Text,
  Bool,
  U32,
  U64,
  I64,
  I64List,     // JSON array of signed 64-bit integers
  RecordList,  // JSON array of records described by Field::element
};

struct RecordSpec;

struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  const RecordSpec* element = nullptr;  // RecordList only; must outlive every parse
};

struct RecordSpec {
  std::vector<Field> fields;
};

// One record that passed its RecordSpec. Every field it lists is present (optional ones defaulted),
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
  // The checked record as a JSON object holding every field of its spec.
  [[nodiscard]] const nlohmann::json& object() const { return object_; }

 private:
  const nlohmann::json& at(std::string_view name) const;
  nlohmann::json object_ = nlohmann::json::object();
};

// Parses `text` as one JSON value with the strict rules above (duplicates, depth, trailing text),
// without applying a record spec. nullopt when the text is not such a value.
[[nodiscard]] std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// Checks one parsed value (an object or the array form) against `spec`.
[[nodiscard]] std::optional<Record> read_record(const nlohmann::json& value,
                                                const RecordSpec& spec);

// The text as one record.
[[nodiscard]] std::optional<Record> parse_record(std::string_view text, const RecordSpec& spec);

// The text as a JSON array whose every element is one record.
[[nodiscard]] std::optional<std::vector<Record>> parse_record_list(std::string_view text,
                                                                   const RecordSpec& spec);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
// Files are read "as UTF-8 text"; a caller that must tell unreadable from malformed checks first.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace vorla::json_record

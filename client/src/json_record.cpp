// Strict record reader: base's JSON reader with its strict rules builds the value (a key given
// twice refuses the text), then the value is checked against the record's shape.
#include "client/json_record.hpp"

#include <limits>
#include <utility>

#include "base/json_reader.hpp"

namespace vorla::json_record {
namespace {

using nlohmann::json;

// Turns JSON text, or a value already parsed, into a Record that matches a RecordShape, and lets
// callers read its fields by name. parse_record and parse_record_list parse the text and hand each
// value to read_record, which passes the fields it finds to check_value; a RecordList field sends
// its elements back to read_record, so nested shapes follow the same rules. One field that is
// wrong, or required and missing, refuses the whole result. The getters do not fail: they fall
// back to an empty, false or zero value.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;  // floats, negatives, non-numbers
}

std::optional<std::int64_t> as_signed(const json& v) {
  // is_number_integer() is also true for unsigned values, so the unsigned case has to come first;
  // otherwise a value above the signed range would be read as int64_t and come out negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused instead of wrapping round.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Fills in an optional field that the input leaves out, with the JSON type check_value would have
// stored, so a missing U32 becomes an unsigned 0 and a missing list becomes [].
json empty_value(FieldType type) {
  switch (type) {
    case FieldType::Text:
      return json("");
    case FieldType::Bool:
      return json(false);
    case FieldType::U32:
    case FieldType::U64:
      return json(std::uint64_t{0});
    case FieldType::I64:
      return json(std::int64_t{0});
    case FieldType::I64List:
    case FieldType::RecordList:
      return json::array();
  }
  return json();
}

// The value converted to the field's canonical form, or nullopt when it has another type.
std::optional<json> check_value(const json& v, const Field& field) {
  switch (field.type) {
    case FieldType::Text:
      if (!v.is_string()) return std::nullopt;
      return v;
    case FieldType::Bool:
      if (!v.is_boolean()) return std::nullopt;
      return v;
    case FieldType::U32: {
      auto u = as_unsigned(v);
      // 4294967295 passes and 4294967296 is refused; what is stored is still a 64-bit unsigned
      // number.
      if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return json(*u);
    }
    case FieldType::U64: {
      auto u = as_unsigned(v);
      if (!u) return std::nullopt;
      return json(*u);
    }
    case FieldType::I64: {
      auto i = as_signed(v);
      if (!i) return std::nullopt;
      return json(*i);
    }
    case FieldType::I64List: {
      if (!v.is_array()) return std::nullopt;
      json out = json::array();
      for (const json& e : v) {
        auto i = as_signed(e);
        if (!i) return std::nullopt;
        out.push_back(*i);
      }
      return out;
    }
    case FieldType::RecordList: {
      // Without an element shape there is nothing to check against, so even an empty array is
      // refused.
      if (!v.is_array() || field.element == nullptr) return std::nullopt;
      json out = json::array();
      for (const json& e : v) {
        auto rec = read_record(e, *field.element);
        if (!rec) return std::nullopt;
        out.push_back(rec->object());
      }
      return out;
    }
  }
  return std::nullopt;
}

const json& null_json() {
  // A static, so that at() can hand out a reference that stays valid when the name is absent.
  static const json kNull;
  return kNull;
}

}  // namespace

const json& Record::at(std::string_view name) const {
  auto it = object_.find(name);
  return it == object_.end() ? null_json() : *it;
}

const std::string& Record::text(std::string_view name) const {
  static const std::string kEmpty;
  const json& v = at(name);
  return v.is_string() ? v.get_ref<const std::string&>() : kEmpty;
}

bool Record::boolean(std::string_view name) const {
  const json& v = at(name);
  return v.is_boolean() && v.get<bool>();
}

// An absent field, a wrong type and a real 0 all come back as 0; callers cannot tell them apart
// here.
std::uint64_t Record::unsigned_integer(std::string_view name) const {
  return as_unsigned(at(name)).value_or(0);
}

std::int64_t Record::integer(std::string_view name) const {
  return as_signed(at(name)).value_or(0);
}

std::vector<std::int64_t> Record::integers(std::string_view name) const {
  std::vector<std::int64_t> out;
  const json& v = at(name);
  if (!v.is_array()) return out;
  out.reserve(v.size());
  // An element that is no signed integer becomes 0 rather than being dropped, so positions still
  // match the stored array.
  for (const json& e : v) out.push_back(as_signed(e).value_or(0));
  return out;
}

std::vector<Record> Record::records(std::string_view name) const {
  std::vector<Record> out;
  const json& v = at(name);
  if (!v.is_array()) return out;
  out.reserve(v.size());
  // Elements are wrapped without a shape check; for a record built by read_record, check_value has
  // already checked them.
  for (const json& e : v) out.emplace_back(e);
  return out;
}

// Accepts two layouts: an object matched by field name, or an array matched by position in
// shape.fields. With a required first field and an optional second, [5] sets the first to 5 and
// the second to its empty value, while [] is refused.
std::optional<Record> read_record(const json& value, const RecordShape& shape) {
  try {
    json out = json::object();
    if (value.is_object()) {
      for (const Field& f : shape.fields) {
        auto it = value.find(f.name);
        // Only an absent key counts as missing. An explicit null goes on to check_value, which
        // refuses it for every field type, optional or not.
        if (it == value.end()) {
          if (f.required) return std::nullopt;
          out[std::string(f.name)] = empty_value(f.type);
          continue;
        }
        auto checked = check_value(*it, f);
        if (!checked) return std::nullopt;
        out[std::string(f.name)] = std::move(*checked);
      }
      return Record(std::move(out));
    }
    if (value.is_array()) {
      // Surplus array items refuse the record, whereas unknown keys of an object are simply not
      // copied.
      if (value.size() > shape.fields.size()) return std::nullopt;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const Field& f = shape.fields[i];
        if (i >= value.size()) {
          if (f.required) return std::nullopt;
          out[std::string(f.name)] = empty_value(f.type);
          continue;
        }
        auto checked = check_value(value[i], f);
        if (!checked) return std::nullopt;
        out[std::string(f.name)] = std::move(*checked);
      }
      return Record(std::move(out));
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Record> parse_record(std::string_view text, const RecordShape& shape) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return read_record(*value, shape);
}

std::optional<std::vector<Record>> parse_record_list(std::string_view text,
                                                     const RecordShape& shape) {
  auto value = parse_json(text);
  // All or nothing: one bad element refuses the list, but an empty array gives an empty list, not
  // nullopt.
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Record> out;
  out.reserve(value->size());
  for (const json& e : *value) {
    auto rec = read_record(e, shape);
    if (!rec) return std::nullopt;
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace vorla::json_record

// Strict record reader: a SAX handler builds the value and refuses duplicate keys and deep nesting
// on the way, since a DOM parse would silently keep only one of two equal keys.
#include "client/json_record.hpp"

#include <limits>
#include <utility>

namespace vorla::json_record {
namespace {

using nlohmann::json;

class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return place(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return place(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) {
    return place(json(v)) != nullptr;
  }
  bool string(string_t& v) { return place(json(std::move(v))) != nullptr; }
  bool binary(binary_t& /*v*/) { return false; }  // not part of JSON text

  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool key(string_t& k) {
    json* obj = stack_.back();
    if (obj->contains(k)) return false;  // a key given twice makes the record unusable
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

  json take() { return std::move(root_); }

 private:
  bool open(json container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    json* slot = place(std::move(container));
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }

  // The parent of a new value is never changed while the value is on the stack, so the returned
  // pointer stays valid until its container closes.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto [it, inserted] = parent->emplace(std::move(key_), std::move(v));
    return inserted ? &*it : nullptr;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;  // floats, negatives, non-numbers
}

std::optional<std::int64_t> as_signed(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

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
  for (const json& e : v) out.push_back(as_signed(e).value_or(0));
  return out;
}

std::vector<Record> Record::records(std::string_view name) const {
  std::vector<Record> out;
  const json& v = at(name);
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const json& e : v) out.emplace_back(e);
  return out;
}

std::optional<json> parse_strict_json(std::string_view text) {
  // A byte order mark is not JSON white space; nlohmann would skip it silently.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    StrictBuilder builder;
    // strict: only white space may follow the value.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    return builder.take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Record> read_record(const json& value, const RecordSpec& spec) {
  try {
    json out = json::object();
    if (value.is_object()) {
      for (const Field& f : spec.fields) {
        auto it = value.find(f.name);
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
      if (value.size() > spec.fields.size()) return std::nullopt;
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const Field& f = spec.fields[i];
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

std::optional<Record> parse_record(std::string_view text, const RecordSpec& spec) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  return read_record(*value, spec);
}

std::optional<std::vector<Record>> parse_record_list(std::string_view text,
                                                     const RecordSpec& spec) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Record> out;
  out.reserve(value->size());
  for (const json& e : *value) {
    auto rec = read_record(e, spec);
    if (!rec) return std::nullopt;
    out.push_back(std::move(*rec));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace vorla::json_record

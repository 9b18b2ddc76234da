#include "base/json_reader.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vorla {
namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds the value bottom-up: each open container is a frame, and a finished value is added to
// the frame below it, so duplicates are decided in one place (add).
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit Builder(const JsonRules& rules) : rules_(rules) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(number_integer_t v) { return add(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return add(json(v)); }
  bool string(string_t& v) { return add(json(std::move(v))); }
  bool binary(binary_t& /*v*/) { return false; }  // not part of JSON text
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool key(string_t& k) {
    Frame& top = frames_.back();
    top.repeated = top.value.contains(k);
    if (top.repeated && rules_.duplicate_key == DuplicateKey::Refuse) return false;
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

  std::optional<json> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Frame {
    json value;
    std::string key;
    bool repeated = false;
  };

  bool open(json container) {
    if (frames_.size() >= rules_.max_depth) return false;
    frames_.push_back(Frame{std::move(container), {}, false});
    return true;
  }
  bool close() {
    json v = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(v));
  }
  bool add(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = frames_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if (top.repeated && rules_.duplicate_key == DuplicateKey::MarkUnusable) {
      top.value[top.key] = json(json::value_t::discarded);
    } else {
      top.value[top.key] = std::move(v);
    }
    return true;
  }

  const JsonRules& rules_;
  std::vector<Frame> frames_;
  json root_;
  bool done_ = false;
};

}  // namespace

std::optional<json> parse_json(std::string_view text, const JsonRules& rules) {
  // nlohmann itself skips one leading mark.
  if (!rules.skip_byte_order_mark && text.starts_with(kByteOrderMark)) return std::nullopt;
  // nlohmann's lexer ends the input at a NUL and would answer the value before it as if nothing
  // followed; JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    Builder builder(rules);
    // strict: only white space may follow the value.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
      return std::nullopt;
    }
    return builder.take();
  } catch (const std::exception&) {  // allocation
    return std::nullopt;
  }
}

}  // namespace vorla

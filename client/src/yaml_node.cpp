/*
 * Decides what kind of value a YAML scalar is under the core schema, and implements the node tree
 * that holds such values. Text, style and tag together give a scalar its kind, which is worked out
 * again when the tag is cleared. A mapping stores keys and values alternately in the same child
 * vector that a sequence uses for its items. Changes by key go through find, which sees text keys
 * without a custom tag.
 */
#include <algorithm>
#include <charconv>

#include "client/yaml.hpp"
#include "yaml_internal.hpp"

namespace vorla::yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // std::all_of is true for an empty range, so without the first test a bare "0x" or "+" would
  // count as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// The core schema's floats: [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A digit is needed on one side of the point: "1." and ".5" are numbers, "." and "-" are not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters make it a text: "1.2.3" stops at the second point.
  return i == s.size();
}

bool is_core_int(std::string_view s) {
  // Prefixes are tested before the sign is removed, so "0x1F" is an integer but "-0x1F" stays a
  // text.
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (s.starts_with("0o")) return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

Kind kind_of_core_tag(std::string_view suffix, Kind fallback) {
  if (suffix == "str") return Kind::Text;
  if (suffix == "null") return Kind::Null;
  if (suffix == "bool") return Kind::Bool;
  if (suffix == "int" || suffix == "float") return Kind::Number;
  return fallback;
}

bool is_core_tag(std::string_view tag) {
  if (!tag.starts_with(kCorePrefix)) return false;
  const std::string_view suffix = tag.substr(kCorePrefix.size());
  return suffix == "str" || suffix == "int" || suffix == "float" || suffix == "bool" ||
         suffix == "null" || suffix == "seq" || suffix == "map";
}

}  // namespace

Kind resolve_plain(std::string_view s) {
  if (s.empty()) return Kind::Null;
  // Only these first characters can open a null, a boolean or a number.
  if (std::string_view("~nNtTfF.+-0123456789").find(s[0]) == std::string_view::npos)
    return Kind::Text;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::Bool;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN" || is_core_int(s) || is_core_float(s)) {
    return Kind::Number;
  }
  return Kind::Text;
}

Kind resolve_scalar(std::string_view value, ScalarStyle style, std::string_view tag) {
  // Style decides first: true is a boolean when Plain, but a text when Any or quoted. A core tag
  // then overrides this, so a quoted "5" tagged as int is a number.
  const Kind untagged = (style == ScalarStyle::Plain || style == ScalarStyle::Any)
                            ? (style == ScalarStyle::Any ? Kind::Text : resolve_plain(value))
                            : Kind::Text;
  if (tag.empty()) return untagged;
  if (tag == "!") return Kind::Text;  // the non-specific tag makes any scalar a text
  if (tag.starts_with(kCorePrefix))
    return kind_of_core_tag(tag.substr(kCorePrefix.size()), untagged);
  return untagged;  // a tagged value is seen as the value inside it
}

// Custom tags set the flag; an empty tag, "!" and the core tags do not. A flagged key is passed
// over by find, and a flagged value is replaced by ensure_mapping.
bool tag_is_tagged_value(std::string_view tag) {
  return !tag.empty() && tag != "!" && !is_core_tag(tag);
}

Node::Node() : kind_(Kind::Null), style_(ScalarStyle::Plain), tagged_(false) {}

Node::Node(const Node& other)
    : kind_(other.kind_),
      style_(other.style_),
      tagged_(other.tagged_),
      text_(other.text_),
      tag_(other.tag_ ? std::make_unique<std::string>(*other.tag_) : nullptr),
      children_(other.children_) {}

Node& Node::operator=(const Node& other) {
  // The full copy is made before the old contents go, so a node can be assigned from one of its
  // own descendants.
  if (this != &other) *this = Node(other);
  return *this;
}

const std::string& Node::tag() const {
  static const std::string kNone;
  return tag_ ? *tag_ : kNone;
}

Node Node::text(std::string value) { return scalar(std::move(value), ScalarStyle::Any); }

Node Node::boolean(bool value) { return scalar(value ? "true" : "false", ScalarStyle::Plain); }

Node Node::integer(std::int64_t value) { return scalar(std::to_string(value), ScalarStyle::Plain); }

Node Node::scalar(std::string value, ScalarStyle style, std::string tag) {
  Node n;
  // The kind and the tagged flag are read from value and tag, so both must be set before the moves
  // below empty them.
  n.kind_ = resolve_scalar(value, style, tag);
  n.style_ = style;
  n.tagged_ = tag_is_tagged_value(tag);
  n.text_ = std::move(value);
  if (!tag.empty()) n.tag_ = std::make_unique<std::string>(std::move(tag));
  return n;
}

Node Node::sequence(std::string tag) {
  Node n;
  n.kind_ = Kind::Sequence;
  n.style_ = ScalarStyle::Any;
  n.tagged_ = tag_is_tagged_value(tag);
  if (!tag.empty()) n.tag_ = std::make_unique<std::string>(std::move(tag));
  return n;
}

Node Node::mapping(std::string tag) {
  Node n = sequence(std::move(tag));
  n.kind_ = Kind::Mapping;
  return n;
}

void Node::clear_tag() {
  tag_.reset();
  tagged_ = false;
  // Without its tag the scalar is judged by its text again: a plain 5 tagged as str turns from a
  // text into a number. Collections keep their kind.
  if (is_scalar()) kind_ = resolve_scalar(text_, style_, {});
}

std::size_t Node::size() const { return is_mapping() ? children_.size() / 2 : children_.size(); }

const Node* Node::find(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (std::size_t i = 0; i < children_.size(); i += 2) {
    const Node& k = children_[i];
    // The first match wins if a key occurs twice. A plain key 1 is a number, so find("1") does not
    // see it.
    if (k.kind_ == Kind::Text && !k.tagged_ && k.text_ == key) return &children_[i + 1];
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node&>(*this).find(key));
}

// Call it on mappings: on a sequence find returns null, and key and value would be appended as two
// items. A replaced value keeps its place; a new pair goes to the end.
void Node::set(std::string_view key, Node value) {
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  append(Node::text(std::string(key)), std::move(value));
}

bool Node::remove(std::string_view key) {
  const Node* v = find(key);
  if (v == nullptr) return false;
  // v points at the value, so one less is the index of its key.
  const auto at = static_cast<std::size_t>(v - children_.data()) - 1;
  const std::size_t last = children_.size() - 2;
  // The last pair fills the gap, which changes the order: removing a from a, b, c leaves c, b. The
  // test avoids moving a pair onto itself.
  if (at != last) {
    children_[at] = std::move(children_[last]);
    children_[at + 1] = std::move(children_[last + 1]);
  }
  children_.resize(last);
  return true;
}

Node& Node::ensure_mapping(std::string_view key) {
  Node* v = find(key);
  if (v == nullptr) {
    append(Node::text(std::string(key)), Node::mapping());
    return children_.back();
  }
  // A value of another kind, or a mapping with a custom tag, is replaced by an empty mapping and
  // its contents are lost.
  if (!v->is_mapping() || v->tagged_) *v = Node::mapping();
  return *v;
}

// Key and value go in together to keep the pairs aligned. Growth may move the children, so
// pointers from find and references from ensure_mapping must not be used afterwards.
void Node::append(Node key, Node value) {
  children_.push_back(std::move(key));
  children_.push_back(std::move(value));
}

}  // namespace vorla::yaml

// Our YAML document model: mappings that keep their keys in insertion order (with the set,
// swap-remove and ensure-mapping operations the kernel configuration is built with), and scalars
// that keep their value, source style and tag, so a document read and written again keeps every
// value and its type. The reader sits on libyaml (not shown here); the emitter is our own.
//
// A Node is a plain value: one owner, not thread-safe. parse and emit are pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::yaml {

// How a scalar was written. Any: a value of ours; the emitter writes it so it reads back as the
// same text under every common schema (plain when that is unambiguous, else double-quoted).
enum class ScalarStyle : std::uint8_t { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// What a reader sees, tags looked through: a plain scalar is resolved by the core schema, a
// quoted or block scalar is text unless a core tag says otherwise.
enum class Kind : std::uint8_t { Null, Bool, Number, Text, Sequence, Mapping };

class Node {
 public:
  Node();  // null: an empty plain scalar
  Node(const Node& other);
  Node& operator=(const Node& other);
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node() = default;
  [[nodiscard]] static Node text(std::string value);
  [[nodiscard]] static Node boolean(bool value);
  [[nodiscard]] static Node integer(std::int64_t value);
  // `tag` as the reader gives it: "" none, "!" non-specific, "tag:yaml.org,2002:str", "!local".
  [[nodiscard]] static Node scalar(std::string value, ScalarStyle style, std::string tag = {});
  [[nodiscard]] static Node sequence(std::string tag = {});
  [[nodiscard]] static Node mapping(std::string tag = {});

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_scalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
  [[nodiscard]] bool is_sequence() const { return kind_ == Kind::Sequence; }
  [[nodiscard]] bool is_mapping() const { return kind_ == Kind::Mapping; }
  [[nodiscard]] const std::string& tag() const;
  // A tag other than "!" and the core schema's (str, int, float, bool, null, seq, map): the
  // reader's "tagged value", which the few reads that do not look through tags must tell apart.
  [[nodiscard]] bool is_tagged() const { return tagged_; }
  void clear_tag();
  [[nodiscard]] ScalarStyle style() const { return style_; }
  [[nodiscard]] const std::string& scalar() const { return text_; }  // "" for collections
  // The value of a text scalar (tags looked through), or null.
  [[nodiscard]] const std::string* as_text() const {
    return kind_ == Kind::Text ? &text_ : nullptr;
  }

  // Items of a sequence, or entries of a mapping.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const Node& item(std::size_t i) const { return children_[i]; }
  [[nodiscard]] Node& item(std::size_t i) { return children_[i]; }
  void push_back(Node item) { children_.push_back(std::move(item)); }

  // Mapping entries in order. Lookups by text match keys that are untagged texts.
  [[nodiscard]] const Node& key(std::size_t i) const { return children_[2 * i]; }
  [[nodiscard]] const Node& value(std::size_t i) const { return children_[2 * i + 1]; }
  [[nodiscard]] Node& value(std::size_t i) { return children_[2 * i + 1]; }
  [[nodiscard]] const Node* find(std::string_view key) const;
  [[nodiscard]] Node* find(std::string_view key);
  // An existing key keeps its position and takes the value; a new key goes to the end.
  void set(std::string_view key, Node value);
  // Takes the entry out; the entry last at that moment moves into its position. False: absent.
  bool remove(std::string_view key);
  // Absent: an empty mapping is appended under the key. A value that is not an untagged mapping
  // is replaced in place by an empty one. Answers the mapping under the key.
  Node& ensure_mapping(std::string_view key);
  // Appends without looking for the key (the reader has checked for duplicates).
  void append(Node key, Node value);

  void reserve(std::size_t n) { children_.reserve(is_mapping() ? 2 * n : n); }

 private:
  Kind kind_;
  ScalarStyle style_;
  bool tagged_;
  std::string text_;
  std::unique_ptr<std::string> tag_;  // most nodes have none; kept small for large documents
  std::vector<Node> children_;        // sequence items, or mapping keys and values alternating
};

// Limits on untrusted text. Aliases count as the copies they become.
struct Limits {
  std::size_t max_input_bytes = 32u << 20;
  std::size_t max_depth = 128;  // nested collections
  std::size_t max_scalar_bytes = 1u << 20;
  std::size_t max_key_bytes = 1024;         // the longest key a reader takes without "? "
  std::size_t max_nodes = 1'000'000;        // a 10k-node subscription has about 300k
  std::size_t max_total_bytes = 64u << 20;  // all scalar values together
};

enum class ParseErrorKind : std::uint8_t {
  Syntax,
  MultipleDocuments,
  TooLarge,
  TooDeep,
  ScalarTooLarge,
  KeyTooLong,
  CollectionKey,
  DuplicateKey,
  UndefinedAlias,
  BadMerge,
  OutOfMemory,
};
inline constexpr std::array kAllParseErrorKinds{
    ParseErrorKind::Syntax,         ParseErrorKind::MultipleDocuments,
    ParseErrorKind::TooLarge,       ParseErrorKind::TooDeep,
    ParseErrorKind::ScalarTooLarge, ParseErrorKind::KeyTooLong,
    ParseErrorKind::CollectionKey,  ParseErrorKind::DuplicateKey,
    ParseErrorKind::UndefinedAlias, ParseErrorKind::BadMerge,
    ParseErrorKind::OutOfMemory};
[[nodiscard]] std::string_view to_text(ParseErrorKind kind);

struct ParseError {
  ParseErrorKind kind;
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;
  std::string detail;
};
// "<kind> at line L, column C: <detail>"
[[nodiscard]] std::string describe(const ParseError& error);

// One document (an empty text is null). Aliases become copies of their anchored value, and merge
// keys ("<<" plain) are applied, as the kernel applies them: the merged keys take the place of the
// "<<" entry, keys of the mapping itself win, earlier merge sources win over later ones.
// Duplicate keys (by value and type) and collections as keys are refused.
[[nodiscard]] Result<Node, ParseError> parse(std::string_view text, const Limits& limits = {});

// Block layout, two spaces an indentation step, "[]"/"{}" for empty collections, no comments.
// Fails (with the reason) only on a value that cannot be written: text that is not UTF-8, or a
// collection used as a key.
[[nodiscard]] Result<std::string, std::string> emit(const Node& root);

}  // namespace vorla::yaml

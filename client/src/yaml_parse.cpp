// The YAML reader: libyaml's event stream built into our Node tree, with the limits, the alias
// copies, the merge keys and the duplicate-key check that untrusted subscriptions need.
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <unordered_set>

#include "client/yaml.hpp"
#include "yaml_internal.hpp"

namespace vorla::yaml {
namespace {

// Maps of at most this many entries are checked for duplicates by comparing keys one by one;
// larger ones keep a hash set of the keys' canonical forms.
constexpr std::size_t kLinearKeyCheck = 16;

// Size of a value with its aliases expanded. A scalar of 3 bytes is {1, 3, 0}; a sequence of two
// such scalars is {3, 6, 1}. Keeping this beside a value lets an alias be checked against the
// limits without walking the tree.
struct Measure {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;  // collections nested in the value, itself included
};

// A finished value that aliases can repeat. It is stored only once the node is complete, so an
// alias inside the very collection it names finds either nothing or an earlier anchor of that
// name.
struct Anchor {
  Node value;
  Measure size;
};

// An open collection. Its children wait on the builder's one scratch stack (from `begin`), so each
// collection is allocated once, at its final size, when it closes.
struct Frame {
  bool mapping = false;
  std::string tag;
  std::string anchor;
  // Starts at {1, 0, 1} for the collection itself and grows with each child that add() receives,
  // so it is final when the collection closes.
  Measure size;
  yaml_mark_t mark{};
  // An index, not a pointer, because the scratch stack may reallocate while the collection is
  // open.
  std::size_t begin = 0;
  // Mappings only.
  bool expecting_value = false;
  bool merge_pending = false;                         // the last key was "<<"
  std::optional<std::pair<std::size_t, Node>> merge;  // entry index of the "<<" entry, its value
  // Stays empty until the mapping holds kLinearKeyCheck entries; check_new_key takes emptiness as
  // the sign that it must be filled.
  std::unordered_set<std::string> index;              // canonical keys, once the mapping is large
};

class ParserOwner {  // one owner of a libyaml parser
 public:
  ParserOwner() : ok_(yaml_parser_initialize(&p_) != 0) {}
  ParserOwner(const ParserOwner&) = delete;
  ParserOwner& operator=(const ParserOwner&) = delete;
  ~ParserOwner() {
    if (ok_) yaml_parser_delete(&p_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  // Must stay declared before ok_: members are initialised in this order, and ok_'s initialiser
  // sets up p_. The other way round, the zeroing here would wipe a parser that was already
  // initialised.
  yaml_parser_t p_{};
  bool ok_;
};

// Deletes the event only after mark_live(), which run() calls once libyaml has really filled the
// slot. Texts in the event die with it, so whatever a Node keeps must be copied out first.
class EventOwner {  // one owner of a parsed event
 public:
  EventOwner() = default;
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;
  ~EventOwner() {
    if (live_) yaml_event_delete(&e_);
  }
  yaml_event_t* slot() { return &e_; }
  void mark_live() { live_ = true; }
  const yaml_event_t& get() const { return e_; }

 private:
  yaml_event_t e_{};
  bool live_ = false;
};

// libyaml gives a null pointer for an absent tag or anchor. Here that becomes an empty string, and
// the rest of the builder reads empty as "none".
std::string c_text(const yaml_char_t* p) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    case YAML_ANY_SCALAR_STYLE:
    case YAML_PLAIN_SCALAR_STYLE:
      return ScalarStyle::Plain;
  }
  return ScalarStyle::Plain;
}

// Reads decimal with an optional sign, 0x hexadecimal and 0o octal; nullopt means the whole text
// is not an integer that fits 64 signed bits. A sign and a base prefix cannot be combined, and a
// bare "0x" fails because no digits are left.
std::optional<std::int64_t> core_integer(std::string_view s) {
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!negative && u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  // The negative range reaches one further than the positive one. For "-9223372036854775808" u is
  // 2^63, 0 - u wraps to 2^63 again, and the cast gives INT64_MIN without negating a signed value.
  if (negative && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    return static_cast<std::int64_t>(0 - u);
  }
  return std::nullopt;
}

// Keys are equal when a reader sees the same value of the same type: "a" and 'a' are one key,
// 1 and 0x1 are one key, 1 and "1" are two.
std::string canonical_key(const Node& k) {
  // The \x01 byte separates the tag from the kind letter that follows. A tagged key therefore
  // differs from an untagged key with the same text.
  std::string out = k.is_tagged() ? k.tag() + '\x01' : std::string();
  const std::string& t = k.scalar();
  switch (k.kind()) {
    case Kind::Text:
      return out + 's' + t;
    case Kind::Null:
      return out + 'n';
    case Kind::Bool:
      return out + (t == "true" || t == "True" || t == "TRUE" ? "b1" : "b0");
    // Integers are tried first: 0x10 and 16 both become "i16". Other numbers go through a double,
    // so 1.0 and 1e0 both become "f1", which still differs from the integer key "i1".
    case Kind::Number: {
      if (auto i = core_integer(t)) return out + 'i' + std::to_string(*i);
      std::string f = t;
      if (!f.empty() && f[0] == '+') f.erase(0, 1);
      std::transform(f.begin(), f.end(), f.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      char* end = nullptr;
      const double d = std::strtod(f.c_str(), &end);
      // strtod also accepts hexadecimal floats and words such as "inf", so the character test
      // admits plain decimal forms only. What fails either test is compared by its lower-cased
      // text.
      if (end == f.c_str() + f.size() &&
          f.find_first_not_of("0123456789.e-") == std::string::npos) {
        char buf[64];
        // Without a precision argument to_chars writes the shortest text that reads back as the
        // same double, so equal values give equal text, and 64 bytes are ample for it.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return out + 'f' + std::string(buf, r.ptr);
      }
      return out + 'f' + f;  // .inf, -.inf, .nan
    }
    case Kind::Sequence:
    case Kind::Mapping:
      break;
  }
  return out + '?';
}

// Two untagged texts are the common case and are compared directly, without building strings. The
// answer is the same as the canonical forms would give.
bool same_key(const Node& a, const Node& b) {
  if (a.kind() == Kind::Text && b.kind() == Kind::Text && !a.is_tagged() && !b.is_tagged()) {
    return a.scalar() == b.scalar();
  }
  return canonical_key(a) == canonical_key(b);
}

// A quoted "<<" is an ordinary key, and so is a plain one that carries some other tag.
bool is_merge_key(const Node& k) {
  return k.style() == ScalarStyle::Plain && k.scalar() == "<<" &&
         (k.tag().empty() || k.tag() == "tag:yaml.org,2002:merge");
}

std::string key_detail(const Node& k) {
  constexpr std::size_t kShown = 80;
  return "key \"" + k.scalar().substr(0, kShown) + (k.scalar().size() > kShown ? "…" : "") + "\"";
}

// Builds one tree from one text; the totals, anchors and stacks are not reset, so each parse needs
// a new Builder. run() pulls the events, open() and close() keep the stack of collections, and
// every finished node, whether scalar, alias copy or closed collection, passes through add().
class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  Result<Node, ParseError> run(std::string_view text) {
    if (text.size() > limits_.max_input_bytes) {
      return fail(ParseError{ParseErrorKind::TooLarge, 0, 0,
                             "the text has " + std::to_string(text.size()) + " bytes"});
    }
    ParserOwner parser;
    if (!parser.ok()) return fail(ParseError{ParseErrorKind::OutOfMemory, 0, 0, "parser"});
    // libyaml reads from this buffer without copying it, so the text must stay alive until the
    // loop ends.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    for (;;) {
      EventOwner event;
      if (yaml_parser_parse(parser.get(), event.slot()) == 0)
        return fail(syntax_error(*parser.get()));
      event.mark_live();
      const yaml_event_t& e = event.get();
      // If the stream held no document, add() never ran and root_ is still a default-constructed
      // Node, which is returned as a success.
      if (e.type == YAML_STREAM_END_EVENT) break;
      if (auto s = on_event(e); !s) return fail(std::move(s).error());
    }
    return std::move(root_);
  }

 private:
  static ParseError syntax_error(const yaml_parser_t& p) {
    // Checked first because running out of memory has no place in the text. The other errors get 1
    // added to libyaml's zero-based line and column.
    if (p.error == YAML_MEMORY_ERROR)
      return ParseError{ParseErrorKind::OutOfMemory, 0, 0, "parser"};
    std::string detail = p.problem != nullptr ? p.problem : "malformed YAML";
    if (p.context != nullptr) detail = std::string(p.context) + ": " + detail;
    return ParseError{ParseErrorKind::Syntax, p.problem_mark.line + 1, p.problem_mark.column + 1,
                      std::move(detail)};
  }

  static ParseError at(ParseErrorKind kind, const yaml_mark_t& mark, std::string detail) {
    return ParseError{kind, mark.line + 1, mark.column + 1, std::move(detail)};
  }

  // Adds to the totals of the whole document, which never shrink. An alias is charged like fresh
  // text: an anchored value of 10 nodes repeated three times adds 30 more. That stops a short text
  // whose nested aliases would expand into a huge tree.
  Status<ParseError> count(const Measure& m, const yaml_mark_t& mark) {
    nodes_ += m.nodes;
    bytes_ += m.bytes;
    if (nodes_ > limits_.max_nodes || bytes_ > limits_.max_total_bytes) {
      return fail(at(ParseErrorKind::TooLarge, mark, "the document grows beyond its limits"));
    }
    return {};
  }

  Status<ParseError> on_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Counted at the start event, so a second document is refused before its content could
        // replace root_.
        if (++documents_ > 1) {
          return fail(at(ParseErrorKind::MultipleDocuments, e.start_mark, "a second document"));
        }
        return {};
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        // Both this check and count() come before the text is copied into a Node. The length is
        // then passed explicitly, so a NUL byte inside a scalar does not cut it short.
        if (s.length > limits_.max_scalar_bytes) {
          return fail(at(ParseErrorKind::ScalarTooLarge, e.start_mark,
                         "a scalar of " + std::to_string(s.length) + " bytes"));
        }
        const Measure m{1, s.length, 0};
        if (auto c = count(m, e.start_mark); !c) return c;
        Node n = Node::scalar(std::string(reinterpret_cast<const char*>(s.value), s.length),
                              style_of(s.style), c_text(s.tag));
        return add(std::move(n), m, c_text(s.anchor), e.start_mark);
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(false, c_text(e.data.sequence_start.tag), c_text(e.data.sequence_start.anchor),
                    e.start_mark);
      case YAML_MAPPING_START_EVENT:
        return open(true, c_text(e.data.mapping_start.tag), c_text(e.data.mapping_start.anchor),
                    e.start_mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      case YAML_ALIAS_EVENT: {
        const std::string name = c_text(e.data.alias.anchor);
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return fail(at(ParseErrorKind::UndefinedAlias, e.start_mark, "*" + name));
        }
        // The copy brings its own nesting along. With a max_depth of 3 and two collections open,
        // an alias of height 2 would reach level 4 and is refused; a scalar has height 0 and adds
        // no level.
        if (stack_.size() + it->second.size.height > limits_.max_depth) {
          return fail(at(ParseErrorKind::TooDeep, e.start_mark, "*" + name + " nests too deep"));
        }
        if (auto c = count(it->second.size, e.start_mark); !c) return c;
        return add(Node(it->second.value), it->second.size, {}, e.start_mark);
      }
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return {};
    }
    return {};
  }

  Status<ParseError> open(bool mapping, std::string tag, std::string anchor,
                          const yaml_mark_t& mark) {
    if (stack_.size() + 1 > limits_.max_depth) {
      return fail(at(ParseErrorKind::TooDeep, mark,
                     "more than " + std::to_string(limits_.max_depth) + " nested collections"));
    }
    // Charges the collection's own node to the document. The same node is counted again in f.size,
    // which serves a different purpose: the cost of a later alias to this value.
    if (auto c = count(Measure{1, 0, 0}, mark); !c) return c;
    Frame& f = stack_.emplace_back();
    f.mapping = mapping;
    f.tag = std::move(tag);
    f.anchor = std::move(anchor);
    f.size = Measure{1, 0, 1};
    f.mark = mark;
    f.begin = scratch_.size();
    return {};
  }

  // Relies on libyaml sending balanced start and end events, so a frame is there. The children
  // above f.begin belong to this collection alone, because inner ones have already removed theirs.
  Status<ParseError> close() {
    Frame& f = stack_.back();
    // For a mapping this is an even number: keys and values alternate, and a "<<" entry is kept in
    // the frame instead of on the stack.
    const std::size_t n = scratch_.size() - f.begin;
    Node node = f.mapping ? Node::mapping(std::move(f.tag)) : Node::sequence(std::move(f.tag));
    node.reserve(f.mapping ? n / 2 : n);
    for (std::size_t i = f.begin; i < scratch_.size(); i += f.mapping ? 2 : 1) {
      if (f.mapping) {
        node.append(std::move(scratch_[i]), std::move(scratch_[i + 1]));
      } else {
        node.push_back(std::move(scratch_[i]));
      }
    }
    scratch_.resize(f.begin);
    // Has to follow the loop, since the stored merge position counts entries that are already in
    // the node.
    if (f.merge) {
      if (auto s = apply_merge(f, node); !s) return s;
    }
    // Taken out before pop_back() destroys the frame. The pop must in turn precede add(), which
    // treats the top of the stack as the parent.
    const Measure size = f.size;
    const yaml_mark_t mark = f.mark;
    std::string anchor = std::move(f.anchor);
    stack_.pop_back();
    return add(std::move(node), size, std::move(anchor), mark);
  }

  Status<ParseError> add(Node node, const Measure& size, std::string anchor,
                         const yaml_mark_t& mark) {
    // Done before the node is moved away. Defining a name again replaces the old value, so an
    // alias gets the latest one before it.
    if (!anchor.empty()) anchors_.insert_or_assign(std::move(anchor), Anchor{node, size});
    if (stack_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& top = stack_.back();
    top.size.nodes += size.nodes;
    top.size.bytes += size.bytes;
    top.size.height = std::max(top.size.height, size.height + 1);
    if (!top.mapping) {
      scratch_.push_back(std::move(node));
      return {};
    }
    if (top.expecting_value) {
      top.expecting_value = false;
      if (top.merge_pending) {
        top.merge_pending = false;
        // The index is the number of complete entries before the merge key. In {a: 1, <<: *b, c:
        // 2} the stack holds two nodes at this point, so the position is 1.
        top.merge.emplace((scratch_.size() - top.begin) / 2, std::move(node));
      } else {
        scratch_.push_back(std::move(node));
      }
      return {};
    }
    if (!node.is_scalar())
      return fail(at(ParseErrorKind::CollectionKey, mark, "a collection as a key"));
    if (node.scalar().size() > limits_.max_key_bytes) {
      return fail(at(ParseErrorKind::KeyTooLong, mark,
                     "a key of " + std::to_string(node.scalar().size()) + " bytes"));
    }
    top.expecting_value = true;
    if (is_merge_key(node)) {
      // A merge key never reaches the scratch stack, so check_new_key could not notice a second
      // one.
      if (top.merge) return fail(at(ParseErrorKind::DuplicateKey, mark, "a second merge key"));
      top.merge_pending = true;
      return {};
    }
    if (auto s = check_new_key(top, node, mark); !s) return s;
    scratch_.push_back(std::move(node));
    return {};
  }

  // Called while the stack holds only whole entries, so a step of 2 visits just the keys. Below 16
  // entries it compares directly; the 17th key first indexes the 16 before it, and from then on
  // each new key costs one insertion.
  Status<ParseError> check_new_key(Frame& top, const Node& k, const yaml_mark_t& mark) {
    const std::size_t n = (scratch_.size() - top.begin) / 2;
    if (n < kLinearKeyCheck) {
      for (std::size_t i = top.begin; i < scratch_.size(); i += 2) {
        if (same_key(scratch_[i], k))
          return fail(at(ParseErrorKind::DuplicateKey, mark, key_detail(k)));
      }
      return {};
    }
    if (top.index.empty()) {
      for (std::size_t i = top.begin; i < scratch_.size(); i += 2)
        top.index.insert(canonical_key(scratch_[i]));
    }
    if (!top.index.insert(canonical_key(k)).second) {
      return fail(at(ParseErrorKind::DuplicateKey, mark, key_detail(k)));
    }
    return {};
  }

  // The merged entries take the place of the "<<" entry; keys of the mapping itself, and keys of
  // earlier sources, win.
  Status<ParseError> apply_merge(Frame& f, Node& mapping) {
    auto [position, value] = std::move(*f.merge);
    // The pointers lead into the local `value`, which has to outlive the loop below. An empty
    // sequence gives no sources and leaves the entries as they were.
    std::vector<Node*> sources;
    if (value.is_mapping()) {
      sources.push_back(&value);
    } else if (value.is_sequence()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value.item(i).is_mapping()) {
          return fail(at(ParseErrorKind::BadMerge, f.mark, "a merge source that is not a mapping"));
        }
        sources.push_back(&value.item(i));
      }
    } else {
      return fail(at(ParseErrorKind::BadMerge, f.mark, "a merge value that is no mapping"));
    }
    std::unordered_set<std::string> seen;
    // The mapping's own keys go in first, even those written after "<<", and that is what makes
    // them win. With a = {x: 9, y: 2} and b = {y: 3, z: 4}, {<<: [*a, *b], x: 1} becomes {y: 2, z:
    // 4, x: 1}.
    for (std::size_t i = 0; i < mapping.size(); ++i) seen.insert(canonical_key(mapping.key(i)));
    Node merged = Node::mapping(mapping.tag());
    // Runs one step past the last entry, because a "<<" written last has a position equal to the
    // size.
    for (std::size_t i = 0; i <= mapping.size(); ++i) {
      if (i == position) {
        for (Node* src : sources) {
          for (std::size_t j = 0; j < src->size(); ++j) {
            if (!seen.insert(canonical_key(src->key(j))).second) continue;
            merged.append(Node(src->key(j)), std::move(src->value(j)));
          }
        }
      }
      if (i < mapping.size()) merged.append(Node(mapping.key(i)), std::move(mapping.value(i)));
    }
    mapping = std::move(merged);
    return {};
  }

  // Only a reference, so the caller's Limits must outlive the Builder.
  const Limits& limits_;
  std::vector<Frame> stack_;
  std::vector<Node> scratch_;  // children of the open collections, innermost last
  std::map<std::string, Anchor, std::less<>> anchors_;
  Node root_;
  std::size_t documents_ = 0;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

std::string_view to_text(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::Syntax:
      return "Syntax";
    case ParseErrorKind::MultipleDocuments:
      return "MultipleDocuments";
    case ParseErrorKind::TooLarge:
      return "TooLarge";
    case ParseErrorKind::TooDeep:
      return "TooDeep";
    case ParseErrorKind::ScalarTooLarge:
      return "ScalarTooLarge";
    case ParseErrorKind::KeyTooLong:
      return "KeyTooLong";
    case ParseErrorKind::CollectionKey:
      return "CollectionKey";
    case ParseErrorKind::DuplicateKey:
      return "DuplicateKey";
    case ParseErrorKind::UndefinedAlias:
      return "UndefinedAlias";
    case ParseErrorKind::BadMerge:
      return "BadMerge";
    case ParseErrorKind::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

std::string describe(const ParseError& error) {
  std::string out(to_text(error.kind));
  if (error.line != 0) {
    out += " at line " + std::to_string(error.line) + ", column " + std::to_string(error.column);
  }
  if (!error.detail.empty()) out += ": " + error.detail;
  return out;
}

// Turns exceptions into an error value, so callers have a single failure path. The parser and the
// current event are freed by their owners while the stack unwinds.
Result<Node, ParseError> parse(std::string_view text, const Limits& limits) {
  try {
    Builder builder(limits);
    return builder.run(text);
  } catch (const std::exception&) {
    // Allocation is the one thing here that throws.
    return fail(ParseError{ParseErrorKind::OutOfMemory, 0, 0, "allocation failed"});
  }
}

}  // namespace vorla::yaml

// The catalogue document and who may race: the strict reader of "apis.json", the probe settings
// it yields, origins and probe targets, and the escaping of the race's diagnostic lines (see
// desktop/api_race.hpp).
#include <cstdio>
#include <cstdlib>

#include "base/json_reader.hpp"
#include "base/white_space.hpp"
#include "desktop/account/api_race.hpp"

namespace vorla::desktop {
namespace {

// The catalogue's own reading rule: a known key given twice refuses the document, an unknown one
// (given twice or not) is ignored. The reader marks a repeated member unusable, and every known
// member's type check refuses such a value. A leading byte-order mark is skipped.
constexpr JsonRules kCatalogJsonRules{.duplicate_key = DuplicateKey::MarkUnusable,
                                      .skip_byte_order_mark = true};

// Absent and Bad are kept apart because a caller may fall back to a default for a missing member
// but must refuse the whole document for a wrong type.
enum class Field { Absent, Present, Bad };

// An optional member: absent (or null), present, or of the wrong kind per `ok`.
template <class Check>
Field optional_member(const nlohmann::json& obj, const char* key, Check ok,
                      const nlohmann::json** out) {
  // `out` is written only for Present, and it then points into `obj`, so it must not outlive that
  // document. The null test comes before `ok`, so a null never counts as a wrong type here.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Field::Absent;
  if (!ok(*it)) return Field::Bad;
  *out = &*it;
  return Field::Present;
}

bool is_text(const nlohmann::json& v) { return v.is_string(); }

// Accepts a non-negative integer however the JSON value stores it, signed or unsigned. Fractions,
// negative numbers and other types give none, so 200.0 is refused although it equals 200.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Reads an optional text member into `dst`; false when it has the wrong type.
bool read_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& dst) {
  const nlohmann::json* v = nullptr;
  // An absent member leaves `dst` as it was and still returns true. A caller that requires the
  // member must test `dst` itself, as read_entry does for "origin".
  const Field f = optional_member(obj, key, is_text, &v);
  if (f == Field::Bad) return false;
  if (f == Field::Present) dst = v->get<std::string>();
  return true;
}

std::optional<ApiEntry> read_entry(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ApiEntry entry;
  std::optional<std::string> origin;
  // "origin" goes through a local optional because the entry's own field is a plain string, which
  // could not tell a missing origin from an empty one. An empty text passes here and is dropped
  // later by probe_targets.
  if (!read_text(v, "id", entry.id) || !read_text(v, "origin", origin) ||
      !read_text(v, "probe_url", entry.probe_url) || !origin) {
    return std::nullopt;
  }
  entry.origin = std::move(*origin);
  return entry;
}

// Checks types only. Values of the right type that make no sense, such as a path without "/" or a
// time-out of 0, are kept and replaced by defaults in catalog_probe_settings.
std::optional<ProbeShape> read_probe(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ProbeShape probe;
  if (!read_text(v, "path", probe.path) || !read_text(v, "ok_json_status", probe.ok_json_status)) {
    return std::nullopt;
  }
  const nlohmann::json* list = nullptr;
  const Field ok_http = optional_member(
      v, "ok_http", [](const nlohmann::json& j) { return j.is_array(); }, &list);
  if (ok_http == Field::Bad) return std::nullopt;
  if (ok_http == Field::Present) {
    std::vector<std::uint16_t> statuses;
    for (const nlohmann::json& item : *list) {
      std::optional<std::uint64_t> n = unsigned_value(item);
      // The range is tested before the narrowing cast. Without it 65736 would wrap to 200 and be
      // taken for an ordinary success status.
      if (!n || *n > 65535) return std::nullopt;
      statuses.push_back(static_cast<std::uint16_t>(*n));
    }
    // An empty array is stored as a present but empty list, which catalog_probe_settings treats
    // like a missing one.
    probe.ok_http = std::move(statuses);
  }
  const nlohmann::json* timeout = nullptr;
  const Field t = optional_member(
      v, "timeout_ms", [](const nlohmann::json& j) { return unsigned_value(j).has_value(); },
      &timeout);
  if (t == Field::Bad) return std::nullopt;
  if (t == Field::Present) probe.timeout_ms = unsigned_value(*timeout);
  return probe;
}

std::string trim_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool begins_with_http(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace

std::optional<Catalog> parse_catalog(std::string_view body) {
  const std::optional<nlohmann::json> root = parse_json(body, kCatalogJsonRules);
  if (!root || !root->is_object()) return std::nullopt;
  Catalog catalog;
  // Looked up directly instead of through optional_member because null must refuse the document
  // here. A missing "apis" is fine and leaves the list empty, so a catalogue may consist of a
  // fallback alone.
  if (auto it = root->find("apis"); it != root->end()) {
    if (!it->is_array()) return std::nullopt;  // null included
    for (const nlohmann::json& item : *it) {
      std::optional<ApiEntry> entry = read_entry(item);
      if (!entry) return std::nullopt;
      // Read all for well-formedness; race only the first ones.
      if (catalog.apis.size() < kMaxCatalogEntries) catalog.apis.push_back(std::move(*entry));
    }
  }
  const nlohmann::json* probe = nullptr;
  const Field p = optional_member(
      *root, "probe", [](const nlohmann::json& j) { return j.is_object(); }, &probe);
  if (p == Field::Bad) return std::nullopt;
  if (p == Field::Present) {
    // The member is known to be an object by now, so none from read_probe means a bad field inside
    // it. Returning at once keeps that from looking like a catalogue without "probe".
    catalog.probe = read_probe(*probe);
    if (!catalog.probe) return std::nullopt;
  }
  if (!read_text(*root, "fallback", catalog.fallback)) return std::nullopt;
  return catalog;
}

// Never fails: each unusable value leaves the default in place, and one bad value does not affect
// the others.
ProbeSettings catalog_probe_settings(const Catalog& catalog) {
  ProbeSettings s;
  // Set before the early return, so a catalogue without "probe" also gets 5000 ms and not the 4000
  // ms of the struct's default.
  s.timeout = std::chrono::milliseconds(5000);
  if (!catalog.probe) return s;
  const ProbeShape& probe = *catalog.probe;
  if (probe.path) {
    const std::string_view path = trim_white_space(*probe.path);
    if (!path.empty() && path.starts_with('/')) s.path = std::string(path);
  }
  // An empty list would make probe_origin reject every answer, so it keeps the default of 200.
  if (probe.ok_http && !probe.ok_http->empty()) s.accepted = *probe.ok_http;
  if (probe.ok_json_status && !probe.ok_json_status->empty())
    s.expected_status = *probe.ok_json_status;
  // Both bounds are inclusive; 0 and 30001 leave 5000 ms. The test is made on the unsigned value,
  // so a huge number never reaches the signed millisecond count.
  if (probe.timeout_ms && *probe.timeout_ms >= 1 && *probe.timeout_ms <= 30000) {
    s.timeout = std::chrono::milliseconds(*probe.timeout_ms);
  }
  return s;
}

std::string catalog_fallback_origin(const Catalog& catalog,
                                    const std::vector<std::string>& builtin_origins) {
  if (catalog.fallback) {
    const std::string_view t = trim_white_space(*catalog.fallback);
    // Only the scheme is checked. run_api_race still passes the result through normalize_origin
    // and origin_may_win before using it.
    if (begins_with_http(t)) return trim_slashes(t);
  }
  // With fewer than two built-in origins the result is empty, which normalize_origin refuses, so
  // the race then has no fallback.
  return builtin_origins.size() > 1 ? builtin_origins[1] : std::string();
}

std::optional<std::string> normalize_origin(std::string_view text) {
  std::string origin = trim_slashes(trim_white_space(text));
  if (!begins_with_http(origin)) return std::nullopt;
  return origin;
}

bool origin_may_win(std::string_view origin) {
  if (origin.starts_with("https://")) return true;
  if (!origin.starts_with("http://")) return false;
  std::string_view authority = origin.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 literal contains colons, so it is handled before the port is cut at the first ":".
  // Only a port may follow the bracket, and only the exact spelling "[::1]" is accepted.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    return host.substr(0, close + 1) == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  // 127.x.x.x, four decimal labels.
  int labels = 0;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 3 ||
        label.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(label).c_str()) > 255) {
      return false;
    }
    if (labels == 0 && label != "127") return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels == 4;
}

std::optional<ProbeTarget> probe_targets(const ApiEntry& entry, std::string_view probe_path) {
  std::optional<std::string> origin = normalize_origin(entry.origin);
  // An entry that may not win is dropped before any request is sent to it.
  if (!origin || !origin_may_win(*origin)) return std::nullopt;
  ProbeTarget target;
  target.origin = *origin;
  std::string_view probe_url =
      entry.probe_url ? trim_white_space(*entry.probe_url) : std::string_view();
  // A probe address of its own replaces only where the probe goes; the origin that can win stays
  // the entry's. A text without an http scheme is ignored and the probe path is used.
  if (begins_with_http(probe_url)) {
    // A probe address that is just the origin, with or without trailing slashes, makes the entry
    // unusable.
    if (trim_slashes(probe_url) == *origin) return std::nullopt;
    target.probe_address = std::string(probe_url);
  } else {
    target.probe_address = *origin + std::string(probe_path);
  }
  // Trimming only decides whether the id is blank. A usable id is kept as written, and a blank or
  // missing one is replaced by the origin.
  const bool named = entry.id && !trim_white_space(*entry.id).empty();
  target.id = named ? *entry.id : *origin;
  return target;
}

std::vector<ApiEntry> builtin_api_entries(const std::vector<std::string>& origins) {
  std::vector<ApiEntry> entries;
  for (const std::string& text : origins) {
    std::optional<std::string> origin = normalize_origin(text);
    if (!origin) continue;
    std::string_view host = *origin;
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (host.starts_with("http://")) host.remove_prefix(7);
    entries.push_back(
        ApiEntry{std::string(host), *origin, *origin + std::string(DEFAULT_PROBE_PATH)});
  }
  return entries;
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is doubled so that a literal "\x0a" in the text stays distinct from an escaped
    // line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) in UTF-8.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// run_api_race can still try a built-in origin as fallback, but that alone does not make a
// catalogue worth accepting.
bool catalog_has_lines(const Catalog& catalog) {
  return !catalog.apis.empty() ||
         (catalog.fallback && begins_with_http(trim_white_space(*catalog.fallback)));
}

}  // namespace vorla::desktop

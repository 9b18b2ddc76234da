// "proxy-backup.json": the writer, the reader with its salvage of damaged files, and the save.
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "base/json_reader.hpp"
#include "client/json_write.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/process/kernel_paths.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Builds the tree of one JSON text event by event, so that what came before a syntax error is
// kept (the whole elements of a truncated list), and a key given twice is seen. An object holding
// a key twice is replaced by a discarded value, which no field check accepts.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json root;
  std::string error;  // the first fault
  bool syntax_error = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return put(json(nullptr)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      note("duplicate field `" + k + "`" + where(f.path));
      f.duplicate = true;
    }
    pending_key_ = k;
    f.value->erase(k);        // the later value stands in the (discarded) object
    (*f.value)[k] = nullptr;  // a key without its value reads as a null member
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." without the tag.
    if (const auto tag_end = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    note(what);
    syntax_error = true;
    // The open objects end here; their duplicates are judged as on a close.
    while (!frames_.empty()) close();
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::string path;
    std::set<std::string> keys;
    bool duplicate = false;
  };

  static std::string where(const std::string& path) { return path.empty() ? "" : " in " + path; }

  void note(std::string text) {
    if (error.empty()) error = std::move(text);
  }

  // The slot for the next value: the root, a new element of the open list, or the member the last
  // key named.
  std::pair<json*, std::string> slot() {
    if (frames_.empty()) return {&root, ""};
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      const std::string path = f.path + "[" + std::to_string(f.value->size()) + "]";
      f.value->push_back(nullptr);
      return {&f.value->back(), path};
    }
    return {&(*f.value)[pending_key_], f.path.empty() ? pending_key_ : f.path + "." + pending_key_};
  }

  bool put(json v) {
    *slot().first = std::move(v);
    return true;
  }

  // Pointers to open containers stay valid: a list grows only after its open element closed, and
  // object members do not move.
  bool open(json container) {
    if (frames_.size() >= kMaxJsonDepth) {
      note("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      syntax_error = true;
      return false;
    }
    auto [at, path] = slot();
    *at = std::move(container);
    frames_.push_back(Frame{at, std::move(path), {}, false});
    return true;
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.duplicate && !frames_.empty()) *f.value = json(json::value_t::discarded);
    return true;
  }

  std::vector<Frame> frames_;
  std::string pending_key_;
};

struct FieldRule {
  const char* key;
  bool is_flag;  // a JSON boolean; otherwise a string
};

constexpr FieldRule kServiceFields[] = {{"name", false},          {"web_enabled", true},
                                        {"web_server", false},    {"web_port", false},
                                        {"secure_enabled", true}, {"secure_server", false},
                                        {"secure_port", false},   {"socks_enabled", true},
                                        {"socks_server", false},  {"socks_port", false}};
constexpr FieldRule kGnomeFields[] = {
    {"mode", false},       {"http_host", false},  {"http_port", false}, {"https_host", false},
    {"https_port", false}, {"socks_host", false}, {"socks_port", false}};
constexpr FieldRule kWinFields[] = {{"enable", false}, {"server", false}, {"bypass", false}};

// The first fault of a record's fields in their declared order, or empty. Keys the rules do not
// name are ignored.
template <std::size_t N>
std::string check_fields(const json& obj, const FieldRule (&rules)[N], const std::string& path) {
  const std::string in = " in " + path;
  if (obj.is_discarded()) return "unusable object" + in;
  if (!obj.is_object()) return "invalid type" + in + ": expected an object";
  for (const FieldRule& r : rules) {
    auto it = obj.find(r.key);
    if (it == obj.end()) return std::string("missing field `") + r.key + "`" + in;
    if (r.is_flag ? !it->is_boolean() : !it->is_string()) {
      return std::string("invalid type for `") + r.key + "`" + in + ": expected " +
             (r.is_flag ? "a boolean" : "a string");
    }
  }
  return "";
}

MacService service_of(const json& e) {
  auto t = [&](const char* k) { return e.at(k).get<std::string>(); };
  auto b = [&](const char* k) { return e.at(k).get<bool>(); };
  return MacService{t("name"),           b("web_enabled"),   t("web_server"),  t("web_port"),
                    b("secure_enabled"), t("secure_server"), t("secure_port"), b("socks_enabled"),
                    t("socks_server"),   t("socks_port")};
}

// "linux" and "windows" are absent when missing or null.
template <std::size_t N>
std::string check_optional(const json& root, const char* key, const FieldRule (&rules)[N],
                           const json** found) {
  *found = nullptr;
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return "";
  if (auto e = check_fields(*it, rules, key); !e.empty()) return e;
  *found = &*it;
  return "";
}

}  // namespace

fs::path proxy_backup_path(const fs::path& data_dir) {
  return kernel_dir(data_dir) / kProxyBackupFileName;
}

std::string render_proxy_backup(const ProxyBackup& b) {
  ordered services = ordered::array();
  for (const auto& s : b.macos) {
    services.push_back(ordered{{"name", s.name},
                               {"web_enabled", s.web_enabled},
                               {"web_server", s.web_server},
                               {"web_port", s.web_port},
                               {"secure_enabled", s.secure_enabled},
                               {"secure_server", s.secure_server},
                               {"secure_port", s.secure_port},
                               {"socks_enabled", s.socks_enabled},
                               {"socks_server", s.socks_server},
                               {"socks_port", s.socks_port}});
  }
  ordered doc = ordered::object();
  doc["platform"] = b.platform;
  doc["macos"] = std::move(services);
  doc["linux"] = nullptr;
  if (const auto& g = b.linux_settings) {
    doc["linux"] = ordered{{"mode", g->mode},
                           {"http_host", g->http_host},
                           {"http_port", g->http_port},
                           {"https_host", g->https_host},
                           {"https_port", g->https_port},
                           {"socks_host", g->socks_host},
                           {"socks_port", g->socks_port}};
  }
  doc["windows"] = nullptr;
  if (const auto& w = b.windows_settings) {
    doc["windows"] = ordered{{"enable", w->enable}, {"server", w->server}, {"bypass", w->bypass}};
  }
  return to_compact_json(doc);
}

BackupReading read_proxy_backup(std::string_view text) {
  BackupReading reading;
  TreeBuilder tree;
  // nlohmann would skip a byte-order mark unasked; this program never writes one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    reading.error = "parse error at line 1, column 1: byte-order mark before the value";
    return reading;
  }
  try {
    json::sax_parse(text.begin(), text.end(), &tree);
  } catch (const std::exception& e) {  // the builder reports through parse_error; this is a guard
    tree.error = tree.error.empty() ? e.what() : tree.error;
    tree.syntax_error = true;
  }
  std::string error = tree.error;
  auto note = [&](std::string e) {
    if (error.empty()) error = std::move(e);
  };
  const json& root = tree.root;
  if (!root.is_object()) {
    note("invalid type: expected an object at the top level");
    reading.error = error;
    return reading;
  }
  ProxyBackup backup;
  if (auto p = root.find("platform"); p == root.end()) {
    note("missing field `platform`");
  } else if (!p->is_string()) {
    note("invalid type for `platform`: expected a string");
  } else {
    backup.platform = p->get<std::string>();
  }
  if (auto m = root.find("macos"); m != root.end()) {
    if (!m->is_array()) {
      note("invalid type for `macos`: expected a list");
    } else {
      for (std::size_t i = 0; i < m->size(); ++i) {
        const json& e = (*m)[i];
        if (auto fault = check_fields(e, kServiceFields, "macos[" + std::to_string(i) + "]");
            !fault.empty()) {
          note(fault);
          continue;  // a damaged element is left out of what can be salvaged
        }
        reading.services.push_back(service_of(e));
      }
    }
  }
  const json* linux_value = nullptr;
  const json* windows_value = nullptr;
  if (auto e = check_optional(root, "linux", kGnomeFields, &linux_value); !e.empty()) note(e);
  if (auto e = check_optional(root, "windows", kWinFields, &windows_value); !e.empty()) note(e);
  if (linux_value) {
    auto t = [&](const char* k) { return linux_value->at(k).get<std::string>(); };
    backup.linux_settings =
        GnomeProxy{t("mode"),       t("http_host"),  t("http_port"), t("https_host"),
                   t("https_port"), t("socks_host"), t("socks_port")};
  }
  if (windows_value) {
    auto t = [&](const char* k) { return windows_value->at(k).get<std::string>(); };
    backup.windows_settings = WinProxy{t("enable"), t("server"), t("bypass")};
  }
  if (!error.empty()) {
    reading.error = error;
    return reading;
  }
  backup.macos = reading.services;
  reading.backup = std::move(backup);
  reading.complete = true;
  return reading;
}

Status<std::string> save_proxy_backup(const fs::path& data_dir, const ProxyBackup& backup) {
  const fs::path path = proxy_backup_path(data_dir);
  // Anything at the path (followed through a link) is an earlier backup and is never replaced;
  // only a path the system cannot describe counts as none.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  const std::string prefix(kBackupFailurePrefix);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(prefix + io_error_text(ec));
  AtomicWrite how;
  how.mode = 0666;
  how.exact_mode = false;  // the umask decides, as for a file created in place
  // The file is the way back after a crash: its data and its name must both be on the disk
  // before the first change it records is made.
  how.durability = Durability::DataAndName;
  auto written = write_file_atomic(path, render_proxy_backup(backup), how);
  if (!written) return fail(prefix + io_error_text(written.error()));
  return {};
}

}  // namespace vorla::desktop

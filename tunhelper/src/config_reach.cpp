#include "config_reach.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "text.hpp"
#include "tunhelper/auth.hpp"

namespace vorla::tunhelper::config_reach {
namespace {

// Keys that would serve files from, or open a second door to, a root process: a web UI (and the
// download of one), and controllers on a TLS port, a Unix socket or a named pipe.
constexpr std::array<std::string_view, 6> kRefusedKeys = {"external-ui",
                                                          "external-ui-url",
                                                          "external-ui-name",
                                                          "external-controller-tls",
                                                          "external-controller-unix",
                                                          "external-controller-pipe"};

// The key as the kernel may read it: some of its blocks take "_" for "-". Case is folded too;
// matching more spellings only ever refuses more.
std::string key_form(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) out += c == '_' ? '-' : to_ascii_lower(c);
  return out;
}

// Walks mappings with a budget, so that aliases fanned out through merge keys cannot make the
// check itself expensive; a spent budget counts as not confined.
class Reader {
 public:
  // The values under `key` in a mapping, those it merges in through "<<" included (the kernel's
  // YAML reader applies merge keys, this one does not).
  std::vector<YAML::Node> values(const YAML::Node& map, std::string_view key) {
    std::vector<YAML::Node> out;
    collect(map, key, out, 0);
    return out;
  }
  [[nodiscard]] bool spent() const { return budget_ <= 0; }

 private:
  void collect(const YAML::Node& map, std::string_view key, std::vector<YAML::Node>& out,
               int depth) {
    if (!map.IsMap() || depth > 16 || --budget_ <= 0) return;
    // yaml-cpp's iterators hand out temporaries: each entry is held by value.
    for (const auto& entry : map) {
      if (!entry.first.IsScalar()) continue;
      const YAML::Node& value = entry.second;
      if (entry.first.Scalar() == "<<") {
        if (value.IsMap()) collect(value, key, out, depth + 1);
        if (value.IsSequence()) {
          for (const auto& merged : value) collect(merged, key, out, depth + 1);
        }
      } else if (key_form(entry.first.Scalar()) == key) {
        out.push_back(value);
      }
    }
  }

  int budget_ = 20000;
};

// A value that does something: not null and not an empty text.
bool is_set(const YAML::Node& v) {
  if (!v.IsDefined() || v.IsNull()) return false;
  return !v.IsScalar() || !v.Scalar().empty();
}

bool decimal(std::string_view s, std::size_t max_digits, unsigned max_value) {
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= max_value;
}

// "HOST:PORT" with HOST in 127.0.0.0/8 (plain dotted decimal) or "[::1]".
bool loopback_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || !decimal(address.substr(colon + 1), 5, 65535)) {
    return false;
  }
  const std::string_view host = address.substr(0, colon);
  if (host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  std::size_t parts = 0;
  for (std::size_t pos = 0; pos <= host.size(); ++parts) {
    auto dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    if (!decimal(host.substr(pos, dot - pos), 3, 255)) return false;
    pos = dot + 1;
  }
  return parts == 4;
}

// A file the kernel resolves against its work folder and cannot leave it by: relative, without
// "..", without a NUL.
bool inside_work_folder(const YAML::Node& v) {
  if (!v.IsScalar()) return false;
  const std::string& path = v.Scalar();
  if (path.empty() || path[0] == '/' || text::has_nul(path)) return false;
  for (const auto& part : auth::components(path)) {
    if (part == "..") return false;
  }
  return true;
}

// A certificate or key given inline (PEM text) or as a file inside the work folder.
bool key_material_ok(const YAML::Node& v) {
  if (!is_set(v)) return true;
  if (v.IsScalar() && text::contains(v.Scalar(), "-----BEGIN")) return true;
  return inside_work_folder(v);
}

bool controller_local(Reader& r, const YAML::Node& root) {
  bool controller = false;
  for (const auto& v : r.values(root, "external-controller")) {
    if (!is_set(v)) continue;
    if (!v.IsScalar() || !loopback_address(v.Scalar())) return false;
    controller = true;
  }
  if (!controller) return true;  // no controller at all
  const auto secrets = r.values(root, "secret");
  if (secrets.empty()) return false;
  for (const auto& v : secrets) {
    if (!v.IsScalar() || trim_white_space(v.Scalar()).empty()) return false;
  }
  return true;
}

bool key_files_ok(Reader& r, const YAML::Node& map) {
  for (std::string_view key : {"certificate", "private-key"}) {
    for (const auto& v : r.values(map, key)) {
      if (!key_material_ok(v)) return false;
    }
  }
  return true;
}

// Outbound proxies: a WireGuard "private-key" is the key itself (base64), never a file.
bool proxies_ok(Reader& r, const YAML::Node& list) {
  if (!list.IsSequence()) return true;
  for (const auto& proxy : list) {
    bool wireguard = false;
    for (const auto& type : r.values(proxy, "type")) {
      wireguard = wireguard || (type.IsScalar() && key_form(type.Scalar()) == "wireguard");
    }
    if (!wireguard && !key_files_ok(r, proxy)) return false;
  }
  return true;
}

bool providers_ok(Reader& r, const YAML::Node& root) {
  for (std::string_view block : {"proxy-providers", "rule-providers"}) {
    for (const auto& providers : r.values(root, block)) {
      if (!providers.IsMap()) continue;
      for (const auto& provider : providers) {
        for (const auto& path : r.values(provider.second, "path")) {
          if (is_set(path) && !inside_work_folder(path)) return false;
        }
        for (const auto& payload : r.values(provider.second, "payload")) {
          if (!proxies_ok(r, payload)) return false;
        }
      }
    }
  }
  return true;
}

// The kernel's NTP client may set the system clock, which a root kernel can do: the key is
// refused whatever its value.
bool clock_left_alone(Reader& r, const YAML::Node& root) {
  for (const auto& ntp : r.values(root, "ntp")) {
    for (const auto& v : r.values(ntp, "write-to-system")) {
      if (is_set(v)) return false;
    }
  }
  return true;
}

}  // namespace

bool confined(const YAML::Node& root) {
  if (!root.IsMap()) return false;
  Reader r;
  for (std::string_view key : kRefusedKeys) {
    for (const auto& v : r.values(root, key)) {
      if (is_set(v)) return false;
    }
  }
  if (!controller_local(r, root) || !providers_ok(r, root) || !clock_left_alone(r, root)) {
    return false;
  }
  for (const auto& tls : r.values(root, "tls")) {
    if (!key_files_ok(r, tls)) return false;
  }
  for (const auto& listeners : r.values(root, "listeners")) {
    if (!listeners.IsSequence()) continue;
    for (const auto& listener : listeners) {
      if (!key_files_ok(r, listener)) return false;
    }
  }
  for (const auto& proxies : r.values(root, "proxies")) {
    if (!proxies_ok(r, proxies)) return false;
  }
  return !r.spent();
}

}  // namespace vorla::tunhelper::config_reach

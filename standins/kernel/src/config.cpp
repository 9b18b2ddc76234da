/*
 * Turns the YAML configuration text into a StandinConfig, or into one error text that says what
 * cannot be used. Control runs from load_config, which reads the file, through parse_config, which
 * catches exceptions, to parse_root, which walks the top-level keys and hands the larger blocks to
 * their own readers. The small read_ functions check one node and name its key in the error, and
 * store() moves their value into a field. The first error ends the parse, while entries that can
 * be spared become warnings. Names are checked against each other last, once proxies, groups and
 * rules are all known.
 */
#include "config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace vorla::kernel_standin {
namespace {

using Error = std::string;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Strips blanks, tabs and line ends from both ends. A text of nothing else gives an empty string,
// which callers treat as missing.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Result<bool, Error> read_bool(const YAML::Node& node, const std::string& key) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return fail("'" + key + "' is not a boolean");
  }
  return value;
}

// Both bounds are inclusive. Callers choose them to fit the field the value ends up in, so the
// later narrowing casts lose nothing: a port is read with 0 to 65535 before it becomes a uint16_t.
Result<long long, Error> read_int(const YAML::Node& node, const std::string& key, long long lo,
                                  long long hi) {
  long long value = 0;
  if (!node.IsScalar() || !YAML::convert<long long>::decode(node, value) || value < lo ||
      value > hi) {
    return fail("'" + key + "' is not an integer from " + std::to_string(lo) + " to " +
                std::to_string(hi));
  }
  return value;
}

Result<std::string, Error> read_text(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) return fail("'" + key + "' is not a text");
  return node.Scalar();
}

// true or a text: the text, or the fallback for true; false or absent: nothing.
Result<std::optional<std::string>, Error> read_switch_text(const YAML::Node& node,
                                                           const std::string& key,
                                                           const std::string& fallback) {
  if (!node.IsScalar()) return fail("'" + key + "' is neither a boolean nor a text");
  bool flag = false;
  // yaml-cpp gives a quoted scalar the tag "!", so quoting forces a text. A plain true under
  // "wrong-version" yields the fallback and a plain false yields nothing, but a quoted "true" is
  // kept as the four-letter text.
  if (node.Tag() != "!" && YAML::convert<bool>::decode(node, flag)) {
    return flag ? std::optional<std::string>(fallback) : std::nullopt;
  }
  return std::optional<std::string>(node.Scalar());
}

// Each reader stores the value in its field or answers why it cannot.
Status<Error> store(Result<bool, Error> r, bool& field) {
  if (!r) return fail(r.error());
  field = *r;
  return {};
}

// The cast relies on the range given to read_int. The largest bound used with this overload is
// 86400000, well inside an int.
Status<Error> store(Result<long long, Error> r, int& field) {
  if (!r) return fail(r.error());
  field = static_cast<int>(*r);
  return {};
}

Status<Error> store(Result<std::optional<std::string>, Error> r, std::optional<std::string>& field) {
  if (!r) return fail(r.error());
  field = *r;
  return {};
}

Status<Error> read_behaviour(const YAML::Node& block, TestBehaviour& out) {
  if (!block.IsMap()) return fail(std::string("'x-standin' is not a mapping"));
  // The loop goes over the keys that are present instead of asking for known ones, which is what
  // lets an unknown key be noticed.
  for (const auto& entry : block) {
    const std::string key = entry.first.Scalar();
    const std::string full = "x-standin." + key;
    const YAML::Node& v = entry.second;
    Status<Error> s;
    if (key == "slow-start-ms") {
      s = store(read_int(v, full, 0, 600000), out.slow_start_ms);
    } else if (key == "no-controller") {
      s = store(read_bool(v, full), out.no_controller);
    } else if (key == "wrong-version") {
      s = store(read_switch_text(v, full, kWrongVersion), out.wrong_version);
    } else if (key == "sniffing-off") {
      s = store(read_bool(v, full), out.sniffing_off);
    } else if (key == "tun-fail") {
      s = store(read_switch_text(v, full, kDefaultTunFailure), out.tun_fail);
    } else if (key == "ignore-sigterm") {
      s = store(read_bool(v, full), out.ignore_sigterm);
    } else if (key == "die-after-ms") {
      // The field is optional, so that 0 (die at once) differs from absent (do not die). The
      // number therefore goes through a plain int and is assigned only when the read succeeded.
      int ms = 0;
      s = store(read_int(v, full, 0, 86400000), ms);
      if (s) out.die_after_ms = ms;
    } else if (key == "tools-dir") {
      auto t = read_text(v, full);
      if (!t) return fail(t.error());
      out.tools_dir = *t;
    } else {
      // A misspelt behaviour would silently test nothing.
      return fail("unknown key '" + full + "'");
    }
    // One check serves the branches that set s; "tools-dir" returns its own error, and leaves s as
    // a success otherwise.
    if (!s) return s;
  }
  return {};
}

Status<Error> read_tun(const YAML::Node& block, TunConfig& out) {
  if (!block.IsMap()) return fail(std::string("'tun' is not a mapping"));
  // A key that is absent tests false here and leaves the default of TunConfig in place. A key
  // written without a value is a null node, which does count as present, and read_bool then
  // refuses it because it is not a scalar.
  if (const auto v = block["enable"]) {
    if (auto s = store(read_bool(v, "tun.enable"), out.enable); !s) return s;
  }
  if (const auto v = block["device"]) {
    auto t = read_text(v, "tun.device");
    if (!t) return fail(t.error());
    if (t->empty()) return fail(std::string("'tun.device' is empty"));
    out.device = *t;
  }
  if (const auto v = block["stack"]) {
    auto t = read_text(v, "tun.stack");
    if (!t) return fail(t.error());
    // The stack is compared and stored in lower case, so "gVisor" is accepted and kept as
    // "gvisor". The error quotes the text as it was written.
    const std::string stack = lower(*t);
    if (stack != "system" && stack != "gvisor" && stack != "mixed") {
      return fail("'tun.stack' " + *t + " is not a stack (system, gvisor or mixed)");
    }
    out.stack = stack;
  }
  if (const auto v = block["auto-route"]) {
    if (auto s = store(read_bool(v, "tun.auto-route"), out.auto_route); !s) return s;
  }
  return {};
}

// "host:port" with a loopback host: the stand-in never serves beyond this machine.
Status<Error> read_controller(const std::string& text, StandinConfig& out) {
  // Searching from the right keeps the colons of an IPv6 host together: "[::1]:9090" splits into
  // "[::1]" and "9090", and the brackets are removed below. A text such as ":9090" has an empty
  // host and is refused by the loopback check.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("'external-controller' " + text + " has no port");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return fail("'external-controller' " + text + " is not a loopback address");
  }
  // The length and digit tests come before std::stol, so it neither throws nor overflows. "99999"
  // passes both and is then stopped by the 65535 limit. Port 0 is let through and means any free
  // port.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stol(port) > 65535) {
    return fail("'external-controller' " + text + " has no valid port");
  }
  // Setting the host is what marks the controller as wanted. "localhost" is stored as an address,
  // so binding does not depend on name resolution.
  out.controller_host = host == "localhost" ? "127.0.0.1" : host;
  out.controller_port = static_cast<std::uint16_t>(std::stol(port));
  return {};
}

// The trimmed "name" of a proxy or group entry; what names the entry kind in the error.
Result<std::string, Error> entry_name(const YAML::Node& item, const std::string& what) {
  // The mapping test must come first, because yaml-cpp throws when a scalar is indexed by a key.
  if (!item.IsMap() || !item["name"] || !item["name"].IsScalar()) return fail(what + " has no name");
  std::string name = trim(item["name"].Scalar());
  if (name.empty()) return fail(what + " has an empty name");
  return name;
}

// Entries without a name or a type are left out, as the client leaves them out of its lists.
Status<Error> read_proxies(const YAML::Node& seq, StandinConfig& out) {
  if (!seq.IsSequence()) return fail(std::string("'proxies' is not a sequence"));
  std::size_t index = 0;
  for (const auto& item : seq) {
    // The index moves on for entries that are left out too, so the number in a warning is the
    // position in the document, counted from 0.
    const std::string at = "proxies[" + std::to_string(index++) + "]";
    auto named = entry_name(item, "a proxy");
    if (!named) {
      out.warnings.push_back(at + " left out: " + named.error());
      continue;
    }
    const std::string name = *named;
    std::string type;
    if (item["type"] && item["type"].IsScalar()) type = item["type"].Scalar();
    // Trimming serves only this test for a blank type; the type itself is stored as written.
    if (trim(type).empty()) {
      out.warnings.push_back(at + " left out: proxy '" + name + "' has no type");
      continue;
    }
    // The two lists run in parallel: proxy_types[i] belongs to proxies[i]. Push to both or to
    // neither.
    out.proxies.push_back(name);
    out.proxy_types.push_back(type);
  }
  return {};
}

// A group may have no "proxies" list (its members come from providers the stand-in does not load).
Status<Error> read_groups(const YAML::Node& seq, StandinConfig& out) {
  if (!seq.IsSequence()) return fail(std::string("'proxy-groups' is not a sequence"));
  for (const auto& item : seq) {
    auto named = entry_name(item, "a proxy group");
    // A nameless group is an error, whereas a nameless proxy is only left out with a warning.
    if (!named) return fail(named.error());
    ProxyGroupConfig group;
    group.name = *named;
    // A missing type stays empty, which is not in the set below and so fails as an unknown type.
    if (item["type"] && item["type"].IsScalar()) group.type = lower(item["type"].Scalar());
    static const std::set<std::string> kTypes{"select", "url-test", "fallback", "load-balance",
                                              "relay"};
    if (!kTypes.contains(group.type)) {
      return fail("proxy group '" + group.name + "' has an unknown type");
    }
    if (const auto members = item["proxies"]) {
      if (!members.IsSequence()) return fail("proxy group '" + group.name + "': 'proxies' is not a sequence");
      for (const auto& m : members) {
        if (!m.IsScalar()) {
          out.warnings.push_back("proxy group '" + group.name + "': a member that is not a text is left out");
          continue;
        }
        // Members are taken here without asking whether they exist, since a group may list a group
        // that comes later in the document. check_references() sorts them out at the end.
        const std::string name = trim(m.Scalar());
        if (!name.empty()) group.members.push_back(name);
      }
    }
    out.groups.push_back(std::move(group));
  }
  return {};
}

// The rule kinds the stand-in applies; every other kind (logical, nested, regex, geo, process,
// sub-rules ...) has its own syntax, commas included, and is passed over: it never matches.
bool applied_rule_kind(const std::string& type) {
  static const std::set<std::string> kApplied{"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR",
                                              "IP-CIDR6", "MATCH", "FINAL"};
  return kApplied.contains(type);
}

Status<Error> read_rules(const YAML::Node& seq, StandinConfig& out) {
  if (!seq.IsSequence()) return fail(std::string("'rules' is not a sequence"));
  for (const auto& item : seq) {
    if (!item.IsScalar()) return fail(std::string("a rule is not a text"));
    const std::string& text = item.Scalar();
    RuleConfig rule;
    // Only the text before the first comma is looked at until the kind is known. With no comma,
    // find() gives npos and the whole text is the kind.
    rule.type = upper(trim(text.substr(0, text.find(','))));
    if (rule.type.empty()) return fail("rule '" + text + "' is empty");
    // Rules passed over here are not stored, so their targets are not checked either.
    if (!applied_rule_kind(rule.type)) continue;
    std::vector<std::string> parts;
    std::stringstream ss(text);
    // std::getline yields no field after a trailing comma, so "MATCH," splits into one part and is
    // reported as having no target.
    for (std::string part; std::getline(ss, part, ',');) parts.push_back(trim(part));
    // TYPE,TARGET or TYPE,PAYLOAD,TARGET; fields after the target are options such as "no-resolve".
    if (rule.type == "MATCH" || rule.type == "FINAL") {
      if (parts.size() < 2) return fail("rule '" + text + "' has no target");
      // "FINAL" is stored as "MATCH", so users of the rule list have one name to test for.
      rule.type = "MATCH";
      rule.target = parts[1];
    } else {
      if (parts.size() < 3) return fail("rule '" + text + "' has no target");
      rule.payload = parts[1];
      rule.target = parts[2];
    }
    out.rules.push_back(std::move(rule));
  }
  return {};
}

// Names must be unique and rule targets must exist; a group member that names nothing (a
// provider's node, "PASS", a typo) is left out of the group, so it can never be selected.
Status<Error> check_references(StandinConfig& c) {
  // The built-in names start in the set, so they are valid as members and targets, and a proxy
  // called "DIRECT" fails as a name used twice.
  std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "GLOBAL"};
  for (const auto& p : c.proxies) {
    if (!names.insert(p).second) return fail("proxy name '" + p + "' is used twice");
  }
  for (const auto& g : c.groups) {
    // "GLOBAL" is in the set from the start, so without this skip a configured group of that name
    // would be refused as a duplicate.
    if (g.name == "GLOBAL") continue;
    if (!names.insert(g.name).second) return fail("proxy group name '" + g.name + "' is used twice");
  }
  // This needs the complete set of names, so it runs after both loops above. A group whose members
  // are all unknown stays, with an empty list.
  for (auto& g : c.groups) {
    std::vector<std::string> kept;
    for (const auto& m : g.members) {
      if (names.contains(m)) {
        kept.push_back(m);
      } else {
        c.warnings.push_back("proxy group '" + g.name + "': '" + m + "' not found, left out");
      }
    }
    g.members = std::move(kept);
  }
  for (const auto& r : c.rules) {
    // Unlike an unknown group member, an unknown rule target makes the whole configuration
    // unusable.
    if (!names.contains(r.target)) return fail("rule target '" + r.target + "' not found");
  }
  return {};
}

// Keys that are not looked up here are ignored, so a full configuration with many other settings
// still loads. Absent keys keep the defaults of StandinConfig.
Result<StandinConfig, Error> parse_root(const YAML::Node& root) {
  if (!root.IsMap()) return fail(std::string("the configuration is not a mapping"));
  StandinConfig out;
  // The port is optional in the result: 0 is stored as a value, and only a missing key means that
  // there is no mixed listener.
  if (const auto v = root["mixed-port"]) {
    auto n = read_int(v, "mixed-port", 0, 65535);
    if (!n) return fail(n.error());
    out.mixed_port = static_cast<std::uint16_t>(*n);
  }
  if (const auto v = root["allow-lan"]) {
    if (auto s = store(read_bool(v, "allow-lan"), out.allow_lan); !s) return fail(s.error());
  }
  if (const auto v = root["external-controller"]) {
    auto t = read_text(v, "external-controller");
    if (!t) return fail(t.error());
    // A blank address counts as no controller, and then no secret is required.
    if (!trim(*t).empty()) {
      if (auto s = read_controller(trim(*t), out); !s) return fail(s.error());
    }
  }
  // The secret has to be read before the check below, which needs both it and the controller host.
  // It is kept untrimmed.
  if (const auto v = root["secret"]) {
    auto t = read_text(v, "secret");
    if (!t) return fail(t.error());
    out.secret = *t;
  }
  // An open controller would let any local program steer the proxy.
  if (out.controller_host && out.secret.empty()) {
    return fail(std::string("the external controller has no access key"));
  }
  if (const auto v = root["mode"]) {
    auto t = read_text(v, "mode");
    if (!t) return fail(t.error());
    auto mode = normalise_mode(*t);
    if (!mode) return fail("'mode' " + *t + " is not rule, global or direct");
    out.mode = *mode;
  }
  if (const auto v = root["tun"]) {
    if (auto s = read_tun(v, out.tun); !s) return fail(s.error());
  }
  if (const auto v = root["sniffer"]) {
    if (!v.IsMap()) return fail(std::string("'sniffer' is not a mapping"));
    if (const auto e = v["enable"]) {
      if (auto s = store(read_bool(e, "sniffer.enable"), out.sniffing); !s) return fail(s.error());
    }
  }
  if (const auto v = root["proxies"]) {
    if (auto s = read_proxies(v, out); !s) return fail(s.error());
  }
  if (const auto v = root["proxy-groups"]) {
    if (auto s = read_groups(v, out); !s) return fail(s.error());
  }
  if (const auto v = root["rules"]) {
    if (auto s = read_rules(v, out); !s) return fail(s.error());
  }
  if (const auto v = root["x-standin"]) {
    if (auto s = read_behaviour(v, out.behaviour); !s) return fail(s.error());
  }
  // Must stay after the proxies, groups and rules have been read; it also removes unknown members
  // from the groups in place.
  if (auto s = check_references(out); !s) return fail(s.error());
  return out;
}

}  // namespace

// Also used by the controller for mode changes, so the file and the HTTP interface accept the same
// spellings, such as " Global ".
std::optional<std::string> normalise_mode(const std::string& text) {
  const std::string m = lower(trim(text));
  if (m == "rule" || m == "global" || m == "direct") return m;
  return std::nullopt;
}

// No standard exception leaves this function. YAML::Exception is itself a std::exception, so its
// handler has to come first to give the more exact message.
Result<StandinConfig, std::string> parse_config(const std::string& text) {
  try {
    return parse_root(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return fail("the configuration is not YAML: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return fail("the configuration cannot be read: " + std::string(e.what()));
  }
}

Result<StandinConfig, std::string> load_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the configuration " + path);
  std::stringstream ss;
  // An empty file gives an empty text, which parses to a null node and ends as "the configuration
  // is not a mapping".
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read the configuration " + path);
  return parse_config(ss.str());
}

}  // namespace vorla::kernel_standin

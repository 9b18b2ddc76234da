// networksetup: the listed services and their web, secure-web and SOCKS proxies.
#include <charconv>

#include "faults.hpp"
#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kNotValid = "** Error: The parameters were not valid.\n";
constexpr int kErrorStatus = 4;  // networksetup's status for a bad service name or parameters

enum class Kind { Web, SecureWeb, Socks };

struct Verb {
  const char* name;
  Kind kind;
  enum { Get, Set, State } op;
};

// Names are compared whole, so "-setwebproxy" cannot catch "-setwebproxystate" and the order of
// rows does not matter. The main function dispatches on kind and op alone.
constexpr Verb kVerbs[] = {
    {"-getwebproxy", Kind::Web, Verb::Get},
    {"-setwebproxy", Kind::Web, Verb::Set},
    {"-setwebproxystate", Kind::Web, Verb::State},
    {"-getsecurewebproxy", Kind::SecureWeb, Verb::Get},
    {"-setsecurewebproxy", Kind::SecureWeb, Verb::Set},
    {"-setsecurewebproxystate", Kind::SecureWeb, Verb::State},
    {"-getsocksfirewallproxy", Kind::Socks, Verb::Get},
    {"-setsocksfirewallproxy", Kind::Socks, Verb::Set},
    {"-setsocksfirewallproxystate", Kind::Socks, Verb::State},
};

// Returns a reference into the service, so that change_proxy can write through it to the state
// being updated.
ProxySetting& setting_of(NetworkService& svc, Kind kind) {
  switch (kind) {
    case Kind::Web: return svc.web;
    case Kind::SecureWeb: return svc.secure_web;
    case Kind::Socks: return svc.socks;
  }
  return svc.web;
}

int not_valid() {
  print_out(kNotValid);
  return kErrorStatus;
}

int unknown_service(const std::string& name) {
  print_out(name + " is not a recognized network service.\n" + kNotValid);
  return kErrorStatus;
}

void print_commands() {
  print_out(std::string("networksetup: ") + kStandInNote +
            ".\nSimulated commands:\n"
            "networksetup -listallnetworkservices\n"
            "networksetup -getwebproxy <networkservice>\n"
            "networksetup -setwebproxy <networkservice> <domain> <port number>\n"
            "networksetup -setwebproxystate <networkservice> <on off>\n"
            "networksetup -getsecurewebproxy <networkservice>\n"
            "networksetup -setsecurewebproxy <networkservice> <domain> <port number>\n"
            "networksetup -setsecurewebproxystate <networkservice> <on off>\n"
            "networksetup -getsocksfirewallproxy <networkservice>\n"
            "networksetup -setsocksfirewallproxy <networkservice> <domain> <port number>\n"
            "networksetup -setsocksfirewallproxystate <networkservice> <on off>\n"
            "networksetup -version\n"
            "networksetup -help\n");
}

int list_services(const StateFile& state) {
  auto s = state.read();
  if (!s) return stand_in_failure("networksetup", s.error());
  std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
  // The asterisk is only part of the listing; the other commands match the bare name, whether or
  // not the service is enabled.
  for (const auto& svc : s->services) out += (svc.enabled ? "" : "*") + svc.name + "\n";
  print_out(out);
  return 0;
}

// The first service with exactly this name is used. A proxy that is switched off still shows its
// stored server and port.
int get_proxy(const StateFile& state, const std::string& service, Kind kind) {
  auto s = state.read();
  if (!s) return stand_in_failure("networksetup", s.error());
  for (auto& svc : s->services) {
    if (svc.name != service) continue;
    const ProxySetting& p = setting_of(svc, kind);
    print_out(std::string("Enabled: ") + (p.enabled ? "Yes" : "No") + "\nServer: " + p.server +
              "\nPort: " + std::to_string(p.port) + "\nAuthenticated Proxy Enabled: 0\n");
    return 0;
  }
  return unknown_service(service);
}

// Every change is one locked read-modify-write; an unknown service changes nothing.
int change_proxy(const StateFile& state, const std::string& service, Kind kind,
                 const std::function<void(ProxySetting&)>& change) {
  // Set inside the callback, because done reports only whether the update itself worked.
  bool found = false;
  auto done = state.update([&](MacState& s) {
    for (auto& svc : s.services) {
      if (svc.name != service) continue;
      found = true;
      // Runs inside the update, on the freshly read state, so other settings changed since an
      // earlier command are kept.
      change(setting_of(svc, kind));
      return true;
    }
    return false;
  });
  // Checked before found: the callback may have found the service although the update failed, and
  // that must not end as success.
  if (!done) return stand_in_failure("networksetup", done.error());
  return found ? 0 : unknown_service(service);
}

}  // namespace

int networksetup_main(const Args& args, const StateFile& state) {
  // Comes before everything else, so a planned fault can replace even the help and version output.
  if (auto planned = apply_planned_fault("networksetup", args, state, true)) return *planned;
  // No arguments at all counts as asking for help and succeeds, unlike the unrecognized word at
  // the end of this function.
  if (args.empty() || args[0] == "-help" || args[0] == "-printcommands") {
    print_commands();
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "-version") {
    print_out(std::string("networksetup: ") + kStandInNote + "\n");
    return 0;
  }
  if (cmd == "-listallnetworkservices") return args.size() == 1 ? list_services(state) : not_valid();
  for (const Verb& verb : kVerbs) {
    if (cmd != verb.name) continue;
    switch (verb.op) {
      case Verb::Get:
        // The counts include the command itself, so a get takes exactly one service name; a name
        // with spaces must arrive as one argument.
        if (args.size() != 2) return not_valid();
        return get_proxy(state, args[1], verb.kind);
      case Verb::Set: {
        if (args.size() != 4) return not_valid();
        unsigned port = 0;
        const std::string& text = args[3];
        // The whole text must be a decimal number from 0 to 65535. "80a" stops early, "-1" does
        // not parse as unsigned, and "70000" parses but exceeds the range; each is refused before
        // the state is touched.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
          return not_valid();
        }
        // Setting a proxy also switches it on, as the real tool does.
        return change_proxy(state, args[1], verb.kind, [&](ProxySetting& p) {
          p.server = args[2];
          // The range check above makes this narrowing lossless.
          p.port = static_cast<std::uint16_t>(port);
          p.enabled = true;
        });
      }
      case Verb::State: {
        // Only lowercase "on" and "off" are accepted.
        if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return not_valid();
        const bool on = args[2] == "on";
        // Server and port stay as they are, so switching off and on again brings back the same
        // proxy.
        return change_proxy(state, args[1], verb.kind, [&](ProxySetting& p) { p.enabled = on; });
      }
    }
  }
  // Real commands outside the proxy set are not simulated; say so rather than pretend.
  if (cmd.size() > 1 && cmd[0] == '-') {
    return stand_in_failure("networksetup", "command " + cmd + " is not simulated");
  }
  // Reached by a word without a leading dash, or by a lone "-": the command list is printed, but
  // with the error status.
  print_commands();
  return kErrorStatus;
}

}  // namespace vorla::macos_standin::tools

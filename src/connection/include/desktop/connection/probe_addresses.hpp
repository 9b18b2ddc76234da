// The outside addresses the delay test and the exit probes ask: the connectivity check (an HTTPS
// address whose "/generate_204" answers 204) and the two exit-address lookups, in the order they
// are tried. They come from the build settings (client/settings.hpp); the command harness of the
// tests may replace them before any command runs, the window program never does.
// Thread-safe: the table is copied out under its own lock.
#pragma once

#include <string>
#include <vector>

namespace vorla::desktop {

struct ProbeAddresses {
  // Full URLs: "https://<host 1>/geoip", then "http://<host 2>/json/?fields=countryCode,query".
  std::vector<std::string> exit_lookup_urls;
  // "https://<host>/generate_204".
  std::string delay_check_url;
};

// The build settings' addresses.
[[nodiscard]] ProbeAddresses builtin_probe_addresses();
// The addresses the commands use: the build settings unless replaced.
[[nodiscard]] ProbeAddresses probe_addresses();
// Test harness only (vorlane-invoke), before any command runs.
void replace_probe_addresses(ProbeAddresses addresses);

}  // namespace vorla::desktop

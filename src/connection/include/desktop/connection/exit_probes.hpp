// The exit probes (probe_exits): from which public address, and which country, traffic leaves the
// Mac, once directly and once through the running kernel's mixed port. Each probe asks the lookup
// services in their order and keeps the first answer with a plausible country code and address.
// Never an error: a probe without a usable answer yields "".
//
// Takes the kernel lock only for the liveness check. Each lookup is bounded by 4 s, so one probe
// by 8 s; the two probes run at the same time on threads of their own. Blocks its thread; any
// thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/process/process_waits.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/connection_mode.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kExitLookupUserAgent = "Vorlanix";

struct ExitProbes {
  std::string direct;  // "{CC} {address}" or ""
  std::string proxy;
  friend bool operator==(const ExitProbes&, const ExitProbes&) = default;
};

// {"direct", "proxy"}.
[[nodiscard]] nlohmann::ordered_json exit_probes_json(const ExitProbes& probes);

// A dotted IPv4 address outside the documentation networks, or a text of 2 to 45 hexadecimal
// digits, "." and ":" holding a ":" (IPv6). The text as given (the caller trims).
[[nodiscard]] bool plausible_exit_address(std::string_view address);

// "{CC} {address}" from one lookup answer's body, or none when it is not a JSON object with an
// address ("ip", else "query") and a two-letter country code (the first of "country_code",
// "countryCode", "country_iso" that is a text) that pass the checks.
[[nodiscard]] std::optional<std::string> exit_text_of(std::string_view body);

// One probe over `lookup_urls` in order: direct (no proxy at all) or through
// "http://127.0.0.1:{mixed_port}". The first accepted answer, else "".
[[nodiscard]] std::string probe_exit(bool through_kernel,
                                     const std::vector<std::string>& lookup_urls,
                                     std::uint16_t mixed_port = kMixedPort);

// Both probes while a recorded kernel lives; the proxied one only when the front end's text names
// a mode (none otherwise, "direct" included). Nothing is asked when no kernel runs.
[[nodiscard]] ExitProbes probe_exits(Guarded<KernelState>& kernel_state,
                                     std::optional<ConnectionMode> mode,
                                     const std::vector<std::string>& lookup_urls,
                                     std::uint16_t mixed_port = kMixedPort);

}  // namespace vorla::desktop

// macOS: what a connection's audit token says about the process behind it. The token is read by
// platform_macos.cpp; these readings need libbsm and the Security framework, whose headers exist
// only on a Mac, so they sit alone in code_identity_macos.cpp. Stateless; any thread.
#pragma once

#include <mach/message.h>  // audit_token_t

#include <cstdint>
#include <string>

namespace vorla::tunhelper::platform {

// The effective uid and the pid the token was issued for.
struct TokenOwner {
  std::uint32_t euid = 0;
  std::int32_t pid = 0;
};
[[nodiscard]] TokenOwner token_owner(const audit_token_t& token);

// The cdhash (lower-case hex) of the code running under the token, when its signature is valid;
// empty otherwise. The token names one process image (its pid version changes on exec), so a
// process that has exec'd since it connected is not found.
[[nodiscard]] std::string running_cdhash(const audit_token_t& token);

}  // namespace vorla::tunhelper::platform

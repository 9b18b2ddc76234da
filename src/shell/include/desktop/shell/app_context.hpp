// The generated application context of vorlane-client: identity, window "main", the permission
// lists with the opener scope, and the embedded front end. Built once at start-up (on its own
// thread, see app/run_app.cpp) and read-only afterwards; any thread may read it.
#pragma once

#include <string_view>

#include "host/context.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kProductName = "Vorlanix";
inline constexpr std::string_view kAppVersion = "0.2.1";
inline constexpr std::string_view kAppIdentifier = "net.vorlane.client";

// Never fails: every value is a constant of the program.
[[nodiscard]] host::Context build_generated_context();

}  // namespace vorla::desktop

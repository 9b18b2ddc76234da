// handle_api_error: how a service-backed command body turns an API client error into its reply's
// "message" and "relogin". When the service rejected the sign-in, the session files are deleted
// and the held session is cleared (the prefetch generation and the kernel are left alone: a
// running connection stays up). Any thread; takes only the session lock, after the deletion.
#pragma once

#include "client/errors.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

[[nodiscard]] ClientErrorMessage handle_api_error(const ClientError& error, AppState& state);

}  // namespace vorla::desktop

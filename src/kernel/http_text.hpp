// The display text of an HTTP client error, for the kernel module's own messages (the controller
// calls and the kernel download). Internal; pure.
#pragma once

#include <string>

#include "client/errors.hpp"

namespace vorla::desktop::kernel_detail {

[[nodiscard]] inline std::string http_error_display(const ClientError& e) {
  switch (e.kind()) {
    case ClientErrorKind::Transport:
      return e.transport_text();
    case ClientErrorKind::Api:
      return e.api_info().message;
    default:
      return std::string(client_error_kind_name(e.kind()));
  }
}

}  // namespace vorla::desktop::kernel_detail

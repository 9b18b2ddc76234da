// A KernelStatus as a command's reply value. Internal to the kernel module.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/command.hpp"

namespace vorla::desktop::kernel_detail {

// Read back from the serializer, which has already replaced bytes that are not UTF-8.
[[nodiscard]] inline CommandReply kernel_status_reply(const KernelStatus& status) {
  try {
    return nlohmann::ordered_json::parse(serialize_kernel_status(status));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace vorla::desktop::kernel_detail

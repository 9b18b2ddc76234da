// The path of the running executable, as the system reports it (links resolved). One file per
// platform behind this header. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vorla::desktop {

[[nodiscard]] std::optional<std::filesystem::path> running_executable();

}  // namespace vorla::desktop

// The embedded front end: every file of ui/, Brotli-compressed at build time, sorted by path.
// Constant data of the program; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "host/context.hpp"

namespace vorla::assets {

[[nodiscard]] std::span<const host::EmbeddedAsset> embedded_assets();

}  // namespace vorla::assets

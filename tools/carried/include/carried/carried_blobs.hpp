// The bytes of the carried kernel archive and geo files, embedded in the program that links
// vorla::carried_blobs (the desktop program; the helper reads the archive from the bundle).
// Read-only data that lives as long as the program; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "carried/carried_data.hpp"

namespace vorla::carried {

// "mihomo-darwin-arm64-v1.19.33.gz", kKernelArchiveBytes long.
[[nodiscard]] std::span<const std::uint8_t> kernel_archive_bytes();
// "geoip.metadb" and "geosite.dat", as listed in kGeoFiles.
[[nodiscard]] std::span<const std::uint8_t> geoip_bytes();
[[nodiscard]] std::span<const std::uint8_t> geosite_bytes();

}  // namespace vorla::carried

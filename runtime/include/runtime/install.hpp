// Taking the kernel executable out of a release asset and installing it from verified bytes.
// Stateless; any thread, one install per destination folder at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "runtime/bytes.hpp"

namespace vorla::runtime {

enum class RuntimeError {
  Digest,   // the bytes did not match the expected digest, or that digest was malformed
  Extract,  // the asset yielded no kernel executable
  Io,       // creating the folder, writing the file or setting its permissions failed
};

[[nodiscard]] std::string_view to_text(RuntimeError error);

// ".gz": the whole gzip stream; ".zip": the first regular entry whose final name is "mihomo",
// "mihomo.exe" or "mihomo-...exe". Anything else, or a damaged asset: Extract.
[[nodiscard]] Result<Bytes, RuntimeError> extract_asset(std::string_view asset_name,
                                                        ByteView asset);

// Sets the file's permission bits to 0755; failure: Io.
[[nodiscard]] Status<RuntimeError> set_unix_executable(const std::filesystem::path& path);

// "mihomo.exe" when the asset name contains "windows" or ends with ".zip", else "mihomo".
[[nodiscard]] std::string_view kernel_file_name(std::string_view asset_name);

// Checks the digest before anything is extracted or written, then writes the kernel to a new
// temporary file in the destination folder (created with its parents), makes it 0755 and renames
// it over the final name, so a running kernel is never rewritten in place. Returns the final path.
[[nodiscard]] Result<std::filesystem::path, RuntimeError> install_verified_bytes(
    ByteView asset, std::string_view asset_name, std::string_view expected_sha256,
    const std::filesystem::path& destination);

}  // namespace vorla::runtime

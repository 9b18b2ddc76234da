/*
 * Passes calls on to the runtime package and reduces its results to strings, bools and optionals.
 * Reasons for a failure are dropped here, so callers learn only that there was one.
 */
#include "kernel_runtime.hpp"

#include "runtime/fetch_stub.hpp"
#include "runtime/install.hpp"
#include "runtime/sha256_stub.hpp"

namespace vorla::tunhelper::kernel_runtime {

std::optional<Asset> resolve(std::string_view os, std::string_view arch) {
  auto asset = runtime::resolve_default_asset(os, arch, runtime::kPinnedTag);
  if (!asset) return std::nullopt;
  return Asset{asset->name, asset->sha256};
}

// Only Match counts as true; every other outcome of the check reads as a mismatch.
bool sha256_matches(std::string_view bytes, std::string_view expected) {
  return runtime::verify_sha256_bytes(runtime::as_bytes(bytes), expected) ==
         runtime::DigestCheck::Match;
}

// The digest goes along with the bytes, so checking and installing are one call.
std::optional<std::string> install_verified(std::string_view bytes, std::string_view asset_name,
                                            std::string_view expected,
                                            const std::string& destination) {
  auto path =
      runtime::install_verified_bytes(runtime::as_bytes(bytes), asset_name, expected, destination);
  if (!path) return std::nullopt;
  return path->string();
}

std::string_view geo_manifest() { return runtime::builtin_geo_manifest_text(); }

}  // namespace vorla::tunhelper::kernel_runtime

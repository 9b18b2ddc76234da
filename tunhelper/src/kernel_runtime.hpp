// The helper's view of the kernel runtime package: baseline lookup, digest check, verified
// install and the geo manifest, as the plain texts the policy works with. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorla::tunhelper::kernel_runtime {

struct Asset {
  std::string name;
  std::string sha256;
};

// The pinned asset for this platform (tag v1.19.33); none on any resolution failure.
[[nodiscard]] std::optional<Asset> resolve(std::string_view os, std::string_view arch);
[[nodiscard]] bool sha256_matches(std::string_view bytes, std::string_view expected);
// The installed kernel's path; none on any install failure.
[[nodiscard]] std::optional<std::string> install_verified(std::string_view bytes,
                                                          std::string_view asset_name,
                                                          std::string_view expected,
                                                          const std::string& destination);
[[nodiscard]] std::string_view geo_manifest();

}  // namespace vorla::tunhelper::kernel_runtime

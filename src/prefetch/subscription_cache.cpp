// The subscription cache file (see desktop/prefetch/subscription_cache.hpp).
#include "desktop/prefetch/subscription_cache.hpp"

#include <fstream>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/private_file.hpp"

namespace vorla::desktop {

Status<std::string> write_subscription_cache(const std::filesystem::path& data_dir,
                                             std::string_view text) {
  if (trim_white_space(text).empty()) return fail(std::string(kCacheBlankText));
  if (text.size() > kMaxSubscriptionCacheBytes) return fail(std::string(kCacheTooLargeText));
  // The folder holds the session and the kernel's secret: ensure_data_dir makes it 0700.
  if (Status<std::string> dir = ensure_data_dir(data_dir); !dir) return dir;
  return write_private_file(data_dir / kSubscriptionCacheFile, text);
}

std::optional<std::string> read_subscription_cache(const std::filesystem::path& data_dir) {
  try {
    std::ifstream in(data_dir / kSubscriptionCacheFile, std::ios::binary);
    if (!in) return std::nullopt;
    // Read in pieces and stop one byte past the cap: a huge file is never read whole.
    std::string text;
    char piece[64 * 1024];
    while (text.size() <= kMaxSubscriptionCacheBytes && in.read(piece, sizeof piece).gcount() > 0) {
      text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    if (text.empty() || text.size() > kMaxSubscriptionCacheBytes) return std::nullopt;
    if (!is_valid_utf8(text) || trim_white_space(text).empty()) return std::nullopt;
    return text;
  } catch (...) {  // allocation or stream failure: no usable cache
    return std::nullopt;
  }
}

void remove_subscription_cache(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / kSubscriptionCacheFile, ignored);
}

}  // namespace vorla::desktop

// "subscribe-cache.yaml" in the application data folder: the last good subscription text, as
// fetch_subscription_content returned it (the service's YAML, trimmed, or the YAML decoded from
// its base64 form). Written whole through the private-file writer (mode 0600); deleted with the
// session files. Any thread: each call works on the file alone (the writer serialises writes to
// one path inside the process).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/subscribe.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kSubscriptionCacheFile = "subscribe-cache.yaml";
// 8 MiB; a text of exactly this size is still a subscription.
inline constexpr std::size_t kMaxSubscriptionCacheBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kCacheBlankText = "订阅缓存是空的。";
inline constexpr std::string_view kCacheTooLargeText = "订阅缓存太大。";

// Writes `text` untrimmed as the cache in `data_dir`, creating the folder (mode 0700) when it is
// missing. Errors: kCacheBlankText, kCacheTooLargeText, the system's text for the folder, or the
// private-file writer's text.
[[nodiscard]] Status<std::string> write_subscription_cache(const std::filesystem::path& data_dir,
                                                           std::string_view text);

// The cached text, untrimmed; none when the file cannot be read, is empty, is over
// kMaxSubscriptionCacheBytes, is not UTF-8 or is blank.
[[nodiscard]] std::optional<std::string> read_subscription_cache(
    const std::filesystem::path& data_dir);

// Deletes the cache; a missing file is no error, and a failure is ignored.
void remove_subscription_cache(const std::filesystem::path& data_dir);

// The base64 form of a subscription decoded (the client library's decoder, which the content
// fetch uses too).
using vorla::decode_subscription_body;

}  // namespace vorla::desktop

// The local profile, "local-profile.json" in the data folder: a nickname and a picture kept on
// this machine only, marked with the e-mail address they were saved for. One profile at a time.
// Functions of their arguments and the file; any thread (the commands run on the main thread).
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kLocalProfileFileName = "local-profile.json";
inline constexpr std::size_t kNicknameMaxChars = 32;  // Unicode scalar values
inline constexpr std::size_t kAvatarMaxBytes = 350'000;

struct LocalProfile {
  std::string email;
  std::string nickname;
  std::string avatar_data_url;

  friend bool operator==(const LocalProfile&, const LocalProfile&) = default;
};

// The file's three texts when it reads as a record with "v" 1; else three empty texts.
[[nodiscard]] LocalProfile read_local_profile(const std::filesystem::path& data_dir);

// Command bodies. load_local_profile: {"email", "nickname", "avatarDataUrl"}; never fails.
[[nodiscard]] nlohmann::ordered_json load_local_profile(const std::filesystem::path& data_dir);
// Checks the nickname and the avatar, then writes the profile; null, or the rejection text.
[[nodiscard]] Result<nlohmann::ordered_json, std::string> save_local_profile(
    const std::filesystem::path& data_dir, std::string_view email, std::string_view nickname,
    std::string_view avatar_data_url);

}  // namespace vorla::desktop

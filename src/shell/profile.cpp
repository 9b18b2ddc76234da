/*
 * Keeps one local profile (email, nickname, avatar) as a JSON file in the data folder. Reading
 * answers an empty profile on any problem, while saving reports a text for the page to show.
 * Saving checks all its input before it touches the disk, so a refused value leaves the earlier
 * profile as it was.
 */
#include "desktop/shell/profile.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/json_record.hpp"
#include "client/json_write.hpp"
#include "client/private_file.hpp"

namespace vorla::desktop {
namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::RecordShape;

constexpr std::string_view kNicknameTooLong = "昵称最多 32 个字。";
constexpr std::string_view kAvatarTooLarge = "头像文件太大。";
constexpr std::string_view kAvatarInvalid = "头像格式无效。";
constexpr std::string_view kAvatarPrefix = "data:image/";

const RecordShape& profile_shape() {
  static const RecordShape shape{{
      {"v", FieldType::U32, true},
      {"email", FieldType::Text, true},
      {"nickname", FieldType::Text, false},
      {"avatar_data_url", FieldType::Text, false},
  }};
  return shape;
}

// Scalar values of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. The two
  // characters "昵称" take six bytes, four of them continuations, so the count is 2.
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

LocalProfile read_local_profile(const std::filesystem::path& data_dir) {
  auto text = read_whole_file(data_dir / kLocalProfileFileName);
  if (!text || !is_valid_utf8(*text)) return {};
  auto rec = json_record::parse_record(*text, profile_shape());
  // A version other than 1 is treated like a missing file; the file itself is not removed.
  if (!rec || rec->unsigned_integer("v") != 1) return {};
  return LocalProfile{rec->text("email"), rec->text("nickname"), rec->text("avatar_data_url")};
}

nlohmann::ordered_json load_local_profile(const std::filesystem::path& data_dir) {
  const LocalProfile p = read_local_profile(data_dir);
  nlohmann::ordered_json reply;
  reply["email"] = p.email;
  reply["nickname"] = p.nickname;
  // The page's key is camel case, while the file stores the same value as avatar_data_url.
  reply["avatarDataUrl"] = p.avatar_data_url;
  return reply;
}

Result<nlohmann::ordered_json, std::string> save_local_profile(
    const std::filesystem::path& data_dir, std::string_view email, std::string_view nickname,
    std::string_view avatar_data_url) {
  const std::string_view nick = trim_white_space(nickname);
  // Each scalar takes at least one byte, so a text with fewer bytes than the limit can't exceed it
  // and skips the count. Longer ones need it: 20 three-byte characters are 60 bytes but count as
  // 20.
  if (nick.size() > kNicknameMaxChars - 1 && scalar_count(nick) > kNicknameMaxChars) {
    return fail(std::string(kNicknameTooLong));
  }
  const std::string_view mail = trim_white_space(email);
  if (avatar_data_url.size() > kAvatarMaxBytes) return fail(std::string(kAvatarTooLarge));
  // An empty avatar is accepted and stored as empty. For a text shorter than the prefix, substr
  // gives just what is there, so "data:" compares unequal and is refused.
  if (!avatar_data_url.empty() &&
      avatar_data_url.substr(0, kAvatarPrefix.size()) != kAvatarPrefix) {
    return fail(std::string(kAvatarInvalid));
  }
  if (auto made = ensure_data_dir(data_dir); !made) return fail(made.error());

  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["email"] = std::string(mail);
  doc["nickname"] = std::string(nick);
  doc["avatar_data_url"] = std::string(avatar_data_url);
  if (auto written = write_private_file(data_dir / kLocalProfileFileName, to_pretty_json(doc));
      !written) {
    return fail(written.error());
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vorla::desktop

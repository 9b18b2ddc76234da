// The notice board's local memory, "notice-state.json" in the data folder: which notices were
// acknowledged and which popups were put off on which day. The state operations are pure; the
// load/save functions and the three command bodies do one whole read, change and write each.
// Any thread; the command bodies are meant for the main thread (one at a time), and readers on
// other threads see either the old or the new file because it is replaced by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::notice {

inline constexpr std::size_t kMaxDismissed = 400;
inline constexpr std::string_view kInvalidDayText = "日期无效。";

struct NoticeSnooze {
  std::int64_t id = 0;
  std::string day;  // YYYY-MM-DD
  std::uint32_t count = 0;
  friend bool operator==(const NoticeSnooze&, const NoticeSnooze&) = default;
};

struct NoticeState {
  std::vector<std::int64_t> dismissed;  // oldest first
  std::vector<NoticeSnooze> snoozes;
  friend bool operator==(const NoticeState&, const NoticeState&) = default;
};

// Ten bytes, "-" at bytes 5 and 8 (counting from 1), ASCII digits elsewhere; month and day
// unchecked.
[[nodiscard]] bool is_valid_day(std::string_view day);

// The file's state when it reads as a record with "v" 1, snoozes with invalid days dropped;
// otherwise the empty state. Never fails.
[[nodiscard]] NoticeState load_notice_state(const std::filesystem::path& data_dir);
// Parsing alone, for load_notice_state and tests.
[[nodiscard]] NoticeState parse_notice_state(std::string_view text);

// The file's text: pretty JSON, "v" 1, "dismissed", "snoozes".
[[nodiscard]] std::string notice_state_json(const std::vector<std::int64_t>& dismissed,
                                            const std::vector<NoticeSnooze>& snoozes);

// Creates the data folder if needed and writes the file with write_private_file.
[[nodiscard]] Status<std::string> save_notice_state(const std::filesystem::path& data_dir,
                                                    const std::vector<std::int64_t>& dismissed,
                                                    const std::vector<NoticeSnooze>& snoozes);

// Pure state changes of the three commands.
// Adds the id at the end unless present, drops all its snoozes, keeps the newest 400 ids.
void apply_dismiss(NoticeState& state, std::int64_t id);
// For a valid day: nothing for a dismissed id; otherwise drops the other days' entries and raises
// the id's count for `day` (saturating) or appends it with count 1.
void apply_snooze(NoticeState& state, std::int64_t id, std::string_view day);
// Raises the first matching entry's count from exactly 1 to 2; true when it changed something.
[[nodiscard]] bool apply_replay(NoticeState& state, std::int64_t id, std::string_view day);

// Command bodies: success answers null; the error text rejects the call.
[[nodiscard]] Status<std::string> dismiss_notice(const std::filesystem::path& data_dir,
                                                 std::int64_t id);
[[nodiscard]] Status<std::string> snooze_notice(const std::filesystem::path& data_dir,
                                                std::int64_t id, std::string_view day);
[[nodiscard]] Status<std::string> note_notice_replay(const std::filesystem::path& data_dir,
                                                     std::int64_t id, std::string_view day);

}  // namespace vorla::notice

/*
 * Keeps the user's notice choices, dismissed ids and per-day snooze counts, in one small JSON file
 * in the data directory. The three entry points dismiss_notice, snooze_notice and
 * note_notice_replay each load the file, change the state in memory through an apply function and
 * write the whole file back. An unreadable or unsuitable file counts as an empty state, so loading
 * has no error path. The apply functions do no file work and hold the rules: a dismissed id has no
 * snoozes, and snoozing keeps entries of the given day only.
 */
#include "client/notice_state.hpp"

#include <algorithm>
#include <limits>

#include "client/json_record.hpp"
#include "client/json_write.hpp"
#include "client/private_file.hpp"

namespace vorla::notice {
namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::RecordShape;

constexpr std::string_view kFileName = "notice-state.json";

// A function-local static, because state_shape stores its address and needs it to outlive the
// call.
const RecordShape& snooze_shape() {
  static const RecordShape shape{{
      {"id", FieldType::I64, true},
      {"day", FieldType::Text, true},
      {"count", FieldType::U32, true},
  }};
  return shape;
}

const RecordShape& state_shape() {
  static const RecordShape shape{{
      {"v", FieldType::U32, true},
      {"dismissed", FieldType::I64List, false},
      {"snoozes", FieldType::RecordList, false, &snooze_shape()},
  }};
  return shape;
}

bool is_dismissed(const NoticeState& state, std::int64_t id) {
  return std::find(state.dismissed.begin(), state.dismissed.end(), id) != state.dismissed.end();
}

}  // namespace

// Checks the form of four digits, two and two with dashes, not the calendar: "0000-99-99" passes.
// Since days are only compared as texts, one fixed form is enough.
bool is_valid_day(std::string_view day) {
  if (day.size() != 10) return false;
  for (std::size_t i = 0; i < day.size(); ++i) {
    const char c = day[i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

NoticeState parse_notice_state(std::string_view text) {
  NoticeState state;
  auto rec = json_record::parse_record(text, state_shape());
  // Text that does not fit the shape and any version other than 1 both give the empty state, not a
  // partly filled one.
  if (!rec || rec->unsigned_integer("v") != 1) return state;
  state.dismissed = rec->integers("dismissed");
  for (const auto& s : rec->records("snoozes")) {
    NoticeSnooze entry{s.integer("id"), s.text("day"),
                       static_cast<std::uint32_t>(s.unsigned_integer("count"))};
    // A snooze with a malformed day is dropped alone; the other entries are kept.
    if (is_valid_day(entry.day)) state.snoozes.push_back(std::move(entry));
  }
  return state;
}

NoticeState load_notice_state(const std::filesystem::path& data_dir) {
  auto text = read_whole_file(data_dir / kFileName);
  if (!text) return {};
  return parse_notice_state(*text);
}

// Must write the keys and version that parse_notice_state accepts, or the next load starts from an
// empty state.
std::string notice_state_json(const std::vector<std::int64_t>& dismissed,
                              const std::vector<NoticeSnooze>& snoozes) {
  nlohmann::ordered_json snooze_list = nlohmann::ordered_json::array();
  for (const auto& s : snoozes) {
    nlohmann::ordered_json entry;
    entry["id"] = s.id;
    entry["day"] = s.day;
    entry["count"] = s.count;
    snooze_list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["dismissed"] = dismissed;
  doc["snoozes"] = std::move(snooze_list);
  return to_pretty_json(doc);
}

Status<std::string> save_notice_state(const std::filesystem::path& data_dir,
                                      const std::vector<std::int64_t>& dismissed,
                                      const std::vector<NoticeSnooze>& snoozes) {
  // The directory has to exist before the write; if that fails, its error is returned and no file
  // is written.
  if (auto made = ensure_data_dir(data_dir); !made) return made;
  return write_private_file(data_dir / kFileName, notice_state_json(dismissed, snoozes));
}

void apply_dismiss(NoticeState& state, std::int64_t id) {
  // Dismissing the same id again does not move it, so the list stays in order of first dismissal.
  if (!is_dismissed(state, id)) state.dismissed.push_back(id);
  // Removes the snoozes of every day, since a dismissed notice no longer needs them.
  std::erase_if(state.snoozes, [&](const NoticeSnooze& s) { return s.id == id; });
  // Cuts from the front, so the oldest dismissals are forgotten first and the one just added
  // survives. One entry over the limit removes exactly the first.
  if (state.dismissed.size() > kMaxDismissed) {
    state.dismissed.erase(state.dismissed.begin(),
                          state.dismissed.end() - static_cast<std::ptrdiff_t>(kMaxDismissed));
  }
}

void apply_snooze(NoticeState& state, std::int64_t id, std::string_view day) {
  // Returns before the clean-up below, so the state stays exactly as it was.
  if (is_dismissed(state, id)) return;
  // Entries of other days no longer affect the popup, and removing them here keeps the list from
  // growing day by day.
  std::erase_if(state.snoozes, [&](const NoticeSnooze& s) { return s.day != day; });
  for (auto& s : state.snoozes) {
    if (s.id == id) {
      // Stays at the maximum; wrapping to 0 would bring a snoozed popup back.
      if (s.count < std::numeric_limits<std::uint32_t>::max()) ++s.count;
      return;
    }
  }
  state.snoozes.push_back(NoticeSnooze{id, std::string(day), 1});
}

// Moves a count of exactly 1 to 2, the value at which popup_choice stops showing the notice that
// day. The result tells whether anything changed and so whether a save is needed.
bool apply_replay(NoticeState& state, std::int64_t id, std::string_view day) {
  for (auto& s : state.snoozes) {
    if (s.id == id && s.day == day) {
      if (s.count != 1) return false;
      s.count = 2;
      return true;
    }
  }
  return false;
}

Status<std::string> dismiss_notice(const std::filesystem::path& data_dir, std::int64_t id) {
  NoticeState state = load_notice_state(data_dir);
  apply_dismiss(state, id);
  return save_notice_state(data_dir, state.dismissed, state.snoozes);
}

Status<std::string> snooze_notice(const std::filesystem::path& data_dir, std::int64_t id,
                                  std::string_view day) {
  // Checked before loading: a malformed day would clear the valid entries in apply_snooze and then
  // be dropped itself at the next load.
  if (!is_valid_day(day)) return fail(std::string(kInvalidDayText));
  NoticeState state = load_notice_state(data_dir);
  apply_snooze(state, id, day);
  return save_notice_state(data_dir, state.dismissed, state.snoozes);
}

Status<std::string> note_notice_replay(const std::filesystem::path& data_dir, std::int64_t id,
                                       std::string_view day) {
  if (!is_valid_day(day)) return fail(std::string(kInvalidDayText));
  NoticeState state = load_notice_state(data_dir);
  // Nothing changed, which is a success without touching the file.
  if (!apply_replay(state, id, day)) return {};
  return save_notice_state(data_dir, state.dismissed, state.snoozes);
}

}  // namespace vorla::notice

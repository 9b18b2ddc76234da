// The pure part of the notice board: reading one page of "/user/notice/fetch", merging pages and
// the stop rules, the local test notice, the banner and popup choice over the notice state, and
// the reply. No I/O and no state; any thread.
//
// Request of load_notices (fetch_notice_board), one per page, pages kFirstPage..kLastPage:
//   GET "/user/notice/fetch" with the query object {"current": N} (plain: query text
//   query_text_from_object, i.e. "current=N"; with request security the object's compact JSON is the
//   encrypted payload). Answer rule of parse_api_response, then read_notice_page. Every failure is
//   notice_board_failure() (no relogin, the session untouched), unless the popup flag is set.
//   dismiss_notice / snooze_notice / note_notice_replay send nothing (notice_state.hpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/notice_state.hpp"

namespace vorla::notice {

inline constexpr int kFirstPage = 1;
inline constexpr int kLastPage = 20;
inline constexpr std::size_t kShortPage = 5;
inline constexpr std::int64_t kTestNoticeId = -9001;

struct NoticeItem {
  std::int64_t id = 0;
  std::string title;
  std::string summary;
  std::string body;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  friend bool operator==(const NoticeItem&, const NoticeItem&) = default;
};

// One list element as a NoticeItem, or none (not an object, "show" false, no usable id).
[[nodiscard]] std::optional<NoticeItem> map_notice(const nlohmann::json& element);

struct NoticePage {
  std::vector<NoticeItem> kept;        // in list order, duplicates included
  std::optional<std::int64_t> total;   // the page's "total", top level or inside "data"
};
// The page of an accepted answer; none when it holds no notice list (the page fails).
[[nodiscard]] std::optional<NoticePage> read_notice_page(const nlohmann::json& answer);

// The items collected over the pages, one owner, not thread-safe.
class NoticeCollector {
 public:
  // Merges a page (first id wins) and tells whether another page should be requested; the caller
  // stops after kLastPage in any case.
  [[nodiscard]] bool add_page(const NoticePage& page);
  [[nodiscard]] const std::vector<NoticeItem>& items() const { return items_; }
  [[nodiscard]] std::vector<NoticeItem> take_items() {
    ids_.clear();
    return std::move(items_);
  }

 private:
  std::vector<NoticeItem> items_;
  std::unordered_set<std::int64_t> ids_;  // of items_, so a large page merges in linear time
  std::optional<std::int64_t> total_;
};

// Query text of a JSON object: members in key order, null skipped, each key=value percent-encoded.
[[nodiscard]] std::string query_text_from_object(const nlohmann::json& object);

// The popup flag of VORLANE_NOTICE_POPUP's value (null: unset): "1" or "true" in any ASCII case.
[[nodiscard]] bool popup_flag_from_env_value(const char* value);
[[nodiscard]] NoticeItem local_test_notice();

// First item not dismissed.
[[nodiscard]] std::optional<std::int64_t> banner_choice(const std::vector<NoticeItem>& items,
                                                        const std::vector<std::int64_t>& dismissed);
// The newest undismissed item with a tag containing "弹窗" (larger id on a tie), unless it is hidden
// for this page load or its snooze entry for `today` has count 2 or more.
[[nodiscard]] std::optional<std::int64_t> popup_choice(const std::vector<NoticeItem>& items,
                                                       const NoticeState& state, std::string_view today,
                                                       const std::vector<std::int64_t>& session_hidden);

// Steps after the paging: the test notice appended when the flag is set and absent, then the
// whole NoticeBoardReply {"ok","items","dismissed","snoozes","bannerId","modalId"} with ok true.
[[nodiscard]] nlohmann::ordered_json notice_board_reply(std::vector<NoticeItem> items, bool popup_flag,
                                                        const NoticeState& state, std::string_view today,
                                                        const std::vector<std::int64_t>& session_hidden);
[[nodiscard]] nlohmann::ordered_json notice_board_failure();
[[nodiscard]] nlohmann::ordered_json notice_item_json(const NoticeItem& item);

}  // namespace vorla::notice

/*
 * Turns a panel's notice answers into clean items and decides which of them the user sees as a
 * banner or a popup. Each answer goes through read_notice_page, which maps its elements one by
 * one, and NoticeCollector merges the pages without repeating an id. notice_board_reply then
 * combines the items with the saved dismissals and snoozes and the ids hidden for this session.
 * The two choices are independent: the banner takes the first item not dismissed, the popup the
 * newest one with the popup tag.
 */
#include "client/notice_board.hpp"

#include <algorithm>
#include <limits>

#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/notice_text.hpp"
#include "client/shop.hpp"

namespace vorla::notice {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The page's "total" from the answer or its "data" object (each only when a non-empty object).
std::optional<std::int64_t> page_total(const json& answer) {
  // Callers get nullopt for an unknown total, which is different from a total of 0.
  if (!answer.is_object() || answer.empty()) return std::nullopt;
  // The top level wins; "data" is asked only when no usable number stands there.
  if (auto total = value_as_i64(json_member(answer, "total"))) return total;
  const json* data = json_member(answer, "data");
  if (data == nullptr || !data->is_object() || data->empty()) return std::nullopt;
  return value_as_i64(json_member(*data, "total"));
}

// The dismissed list comes from a file without a length limit, so lookups go through a set.
using IdSet = std::unordered_set<std::int64_t>;
IdSet id_set(const std::vector<std::int64_t>& ids) { return IdSet(ids.begin(), ids.end()); }

// A substring test, so a longer tag that contains 弹窗 counts as well.
bool has_popup_tag(const NoticeItem& item) {
  return std::any_of(item.tags.begin(), item.tags.end(),
                     [](const std::string& tag) { return tag.find("弹窗") != std::string::npos; });
}

// Keeps the key in the reply with a JSON null when nothing was chosen.
ordered_json id_or_null(const std::optional<std::int64_t>& id) {
  return id ? ordered_json(*id) : ordered_json(nullptr);
}

}  // namespace

// Rejects an element only when it is no object, is switched off or has no usable id. Any other
// missing or mistyped member leaves its field empty or zero, so one bad field does not hide the
// notice.
std::optional<NoticeItem> map_notice(const json& element) {
  if (!element.is_object()) return std::nullopt;
  // Only a boolean false hides a notice; a missing "show" or one of another type, such as 0,
  // leaves it visible.
  if (const json* show = json_member(element, "show"); show != nullptr && show->is_boolean() &&
                                                        !show->get<bool>()) {
    return std::nullopt;
  }
  // Only integers and decimal texts name a notice; a fraction or an out-of-range number does not.
  const auto id = value_as_i64(json_member(element, "id"));
  if (!id) return std::nullopt;

  NoticeItem item;
  item.id = *id;
  if (const json* title = json_member(element, "title"); title != nullptr && title->is_string()) {
    item.title = std::string(trim_white_space(title->get_ref<const std::string&>()));
  }
  if (const json* content = json_member(element, "content"); content != nullptr && content->is_string()) {
    item.body = notice_html_to_text(content->get_ref<const std::string&>());
  }
  // Made from the converted body, so no HTML tag is cut in half; it has to follow the content
  // step.
  item.summary = notice_summary(item.body);
  if (const json* tags = json_member(element, "tags")) {
    // Tags come as an array of texts or as one comma-separated text. Entries that are not texts or
    // are blank are dropped.
    if (tags->is_array()) {
      for (const json& tag : *tags) {
        if (!tag.is_string()) continue;
        const std::string_view t = trim_white_space(tag.get_ref<const std::string&>());
        if (!t.empty()) item.tags.emplace_back(t);
      }
    } else if (tags->is_string()) {
      item.tags = split_list_items(tags->get_ref<const std::string&>());
    }
  }
  std::int64_t created_at = value_as_i64(json_member(element, "created_at")).value_or(0);
  // Values above the threshold are taken as milliseconds and brought to seconds, so popup_choice
  // compares times in one unit.
  if (created_at > kMillisThreshold) created_at /= 1000;
  item.created_at = created_at;
  return item;
}

// nullopt means the answer holds no list at all; an empty list gives a page with no items, which
// is a success.
std::optional<NoticePage> read_notice_page(const json& answer) {
  if (!answer.is_object() || answer.empty()) return std::nullopt;
  const json* list = plain_or_paged_list(answer);
  if (list == nullptr) return std::nullopt;
  NoticePage page;
  for (const json& element : *list) {
    if (auto item = map_notice(element)) page.kept.push_back(std::move(*item));
  }
  page.total = page_total(answer);
  return page;
}

// Adds the new items and tells whether to go on to another page. State carries over between calls,
// so one collector serves one run through the pages.
bool NoticeCollector::add_page(const NoticePage& page) {
  // A page without a total leaves the one from an earlier page in force.
  if (page.total) total_ = page.total;
  for (const NoticeItem& item : page.kept) {
    // The first copy of an id stays, in its original place; later copies are ignored.
    if (ids_.insert(item.id).second) items_.push_back(item);
  }
  // Counts what the page kept, duplicates included, not what was newly added.
  if (page.kept.size() < kShortPage) return false;
  // Signed comparison: a negative total stops at once.
  if (total_ && static_cast<std::int64_t>(items_.size()) >= *total_) return false;
  return true;
}

// Builds "key=value" pairs joined by '&'. For example {"a":true,"b":null,"c":3} gives
// "a=true&c=3": a null member is left out, while an empty text would still be sent as "key=".
std::string query_text_from_object(const json& object) {
  if (!object.is_object()) return "";
  std::string out;
  for (const auto& [key, value] : object.items()) {
    std::string text;
    if (value.is_null()) continue;
    if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else if (value.is_string()) {
      text = value.get<std::string>();
    } else {
      // Numbers, arrays and objects go in as compact JSON. The replace handler substitutes invalid
      // UTF-8, where the default one would throw.
      text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!out.empty()) out += '&';
    out += percent_encode(key) + "=" + percent_encode(text);
  }
  return out;
}

bool popup_flag_from_env_value(const char* value) { return env_switch_on(value); }

// The large created_at lets this notice win in popup_choice over those with an earlier time. Its
// tag is what makes it a candidate there.
NoticeItem local_test_notice() {
  NoticeItem item;
  item.id = kTestNoticeId;
  item.title = "冒烟弹窗";
  item.summary = "本地注入，不是面板公告。";
  item.body = "这是 VORLANE_NOTICE_POPUP 注入的测试公告，用来确认标签含「弹窗」时会弹出。";
  item.tags = {"弹窗"};
  item.created_at = 4102444800;
  return item;
}

// Follows the order of the list, not the dates, and ignores snoozes and session hiding.
std::optional<std::int64_t> banner_choice(const std::vector<NoticeItem>& items,
                                          const std::vector<std::int64_t>& dismissed) {
  const IdSet dismissed_ids = id_set(dismissed);
  for (const NoticeItem& item : items) {
    if (dismissed_ids.count(item.id) == 0) return item.id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> popup_choice(const std::vector<NoticeItem>& items, const NoticeState& state,
                                         std::string_view today,
                                         const std::vector<std::int64_t>& session_hidden) {
  const IdSet dismissed_ids = id_set(state.dismissed);
  const NoticeItem* chosen = nullptr;
  for (const NoticeItem& item : items) {
    // A dismissed notice leaves the race here, before the newest is picked, so an older one can
    // still win. Hidden and snoozed ones are tested only afterwards.
    if (dismissed_ids.count(item.id) > 0 || !has_popup_tag(item)) continue;
    // Equal times are settled by the larger id, which makes the result independent of the list's
    // order.
    if (chosen == nullptr || item.created_at > chosen->created_at ||
        (item.created_at == chosen->created_at && item.id > chosen->id)) {
      chosen = &item;
    }
  }
  // Only the newest candidate is tested; an older one never takes its place.
  if (chosen == nullptr ||
      std::find(session_hidden.begin(), session_hidden.end(), chosen->id) != session_hidden.end()) {
    return std::nullopt;
  }
  for (const NoticeSnooze& snooze : state.snoozes) {
    if (snooze.id == chosen->id && snooze.day == today) {
      // One snooze today still lets the popup show; from the second on it stays away until the day
      // changes.
      if (snooze.count >= 2) return std::nullopt;
      break;
    }
  }
  return chosen->id;
}

ordered_json notice_item_json(const NoticeItem& item) {
  ordered_json out;
  out["id"] = item.id;
  out["title"] = item.title;
  out["summary"] = item.summary;
  out["body"] = item.body;
  out["tags"] = item.tags;
  out["createdAt"] = item.created_at;
  return out;
}

// Takes the items by value because the test notice may be appended. It goes to the end, so the
// banner reaches it only when all items before it are dismissed.
ordered_json notice_board_reply(std::vector<NoticeItem> items, bool popup_flag, const NoticeState& state,
                                std::string_view today, const std::vector<std::int64_t>& session_hidden) {
  // The id check keeps the test notice from appearing twice.
  if (popup_flag && std::none_of(items.begin(), items.end(),
                                 [](const NoticeItem& i) { return i.id == kTestNoticeId; })) {
    items.push_back(local_test_notice());
  }
  ordered_json list = ordered_json::array();
  for (const NoticeItem& item : items) list.push_back(notice_item_json(item));
  ordered_json snoozes = ordered_json::array();
  for (const NoticeSnooze& s : state.snoozes) {
    ordered_json entry;
    entry["id"] = s.id;
    entry["day"] = s.day;
    entry["count"] = s.count;
    snoozes.push_back(std::move(entry));
  }
  ordered_json out;
  out["ok"] = true;
  out["items"] = std::move(list);
  out["dismissed"] = state.dismissed;
  out["snoozes"] = std::move(snoozes);
  out["bannerId"] = id_or_null(banner_choice(items, state.dismissed));
  out["modalId"] = id_or_null(popup_choice(items, state, today, session_hidden));
  return out;
}

// Has the same keys as a successful reply, with empty lists and null ids, so a reader can use one
// shape for both.
ordered_json notice_board_failure() {
  ordered_json out;
  out["ok"] = false;
  out["items"] = ordered_json::array();
  out["dismissed"] = ordered_json::array();
  out["snoozes"] = ordered_json::array();
  out["bannerId"] = nullptr;
  out["modalId"] = nullptr;
  return out;
}

}  // namespace vorla::notice

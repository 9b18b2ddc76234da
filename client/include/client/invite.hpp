// Pure readers of the invitation answers: codes and link, the code creation, the site address,
// commission records with their paging, the grouped money text, and the reply.
// No I/O and no state; any thread.
//
// Requests of load_invite, in order (every error passes rewrite_error_hint before it is judged):
//   1. GET "/user/invite/fetch", no query; parse_api_response; read_invite_codes. Errors fail.
//   2. Only when code and link are both empty: GET "/user/invite/save"; parse_api_response;
//      check_invite_saved; then step 1 once more (its results replace the first). Errors fail.
//   3. Only when the code is set and the link empty: GET "/user/comm/config", else
//      GET "/guest/comm/config"; parse_api_response; read_site_url. A relogin Api error fails,
//      other errors move on; then site_link(..) gives the link or the gap; final_gap(..) last.
//   4. Records: GET "/user/invite/details", query records_query(page) for pages 1..kMaxRecordPages;
//      parse_api_response; read_records_page; InviteRecords::add_page. A relogin Api error fails,
//      any other error gives records_gap_text(error) with no records and no total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"

namespace vorla::invite {

inline constexpr int kMaxRecordPages = 5;
inline constexpr std::string_view kNoSiteGap = "面板未返回站点地址，无法拼出邀请链接。";
inline constexpr std::string_view kBadSiteGap = "面板返回的站点地址无法用于邀请链接。";
inline constexpr std::string_view kNoCodeGap = "面板没有返回邀请码。";

// "-" for negative amounts, "¥", the yuan grouped by "," in threes, ".", two cent digits.
[[nodiscard]] std::string format_cents(std::int64_t cents);
// The truth of the code creation's "data".
[[nodiscard]] bool invite_flag(const nlohmann::json& value);
// The trimmed text when it holds no white space and begins with "https://" or "http://".
[[nodiscard]] std::optional<std::string> as_http_url(std::string_view text);
// The registration link "{site}/#/register?code={encoded}", the code itself when it is an address.
[[nodiscard]] std::optional<std::string> invite_link(std::string_view site, std::string_view code);

struct InviteCodes {
  std::string link;
  std::string code;
  std::string commission;  // money text of the confirmed commission, or empty
};
[[nodiscard]] InviteCodes read_invite_codes(const nlohmann::json& answer);
// Success when the creation answer has no "data" or its "data" is true; else "邀请码创建失败。".
[[nodiscard]] ClientStatus check_invite_saved(std::uint16_t status, const nlohmann::json& answer);
// The site address of a configuration answer ("data"."app_url", else the top-level "app_url").
[[nodiscard]] std::optional<std::string> read_site_url(const nlohmann::json& answer);

struct LinkOrGap {
  std::string link;
  std::string gap;
};
// The link from the site address found (none: no address from either configuration path).
[[nodiscard]] LinkOrGap site_link(const std::optional<std::string>& site, std::string_view code);
// kNoCodeGap when link, code and gap are all empty; otherwise the gap unchanged.
[[nodiscard]] std::string final_gap(std::string_view link, std::string_view code, std::string gap);

// InviteRecord {"id","createdAt","tradeNo","amount","cents"} of the element at `position` (0-based
// within its page).
[[nodiscard]] nlohmann::ordered_json invite_record(const nlohmann::json& element, std::size_t position);
struct RecordsPage {
  std::vector<nlohmann::ordered_json> records;
  std::optional<std::int64_t> total;
};
// One page of "/user/invite/details"; "响应没有返佣记录" without a list.
[[nodiscard]] ClientResult<RecordsPage> read_records_page(std::uint16_t status, const nlohmann::json& answer);
[[nodiscard]] std::string records_query(int page);
// "返佣记录读取失败。" plus a Transport text or an Api message.
[[nodiscard]] std::string records_gap_text(const ClientError& error);

// Records collected over the pages; one owner, not thread-safe.
class InviteRecords {
 public:
  // Appends the page; false when no further page should be read (empty page, total reached).
  // The caller also stops after kMaxRecordPages.
  [[nodiscard]] bool add_page(RecordsPage page);
  [[nodiscard]] nlohmann::ordered_json records() const;
  [[nodiscard]] std::optional<std::int64_t> total() const { return total_; }

 private:
  std::vector<nlohmann::ordered_json> records_;
  std::optional<std::int64_t> total_;  // the first page's total that was given
};

struct InvitePayload {
  std::string link;
  std::string code;
  std::string confirmed_commission;
  std::string gap;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  std::string records_gap;
  std::optional<std::int64_t> records_total;
};
// {"link","code","confirmedCommission","gap","records","recordsGap","recordsTotal"}; a default
// InvitePayload is the failure form.
[[nodiscard]] nlohmann::ordered_json invite_payload(InvitePayload payload);

}  // namespace vorla::invite

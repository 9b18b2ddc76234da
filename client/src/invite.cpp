/*
 * Turns the server's JSON about invitations into links, codes, amounts and commission records, and
 * assembles the resulting payload. The functions do no I/O: callers send the requests and pass the
 * answers in. Much that cannot be read becomes an empty value, a fallback or a gap text, while an
 * answer without a record list, or a refused code creation, is an error. InviteRecords gathers
 * pages through add_page, whose result tells the caller whether to fetch another.
 */
#include "client/invite.hpp"

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/shop.hpp"

namespace vorla::invite {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool has_white_space(std::string_view text) {
  // A white-space character anywhere begins some suffix, which trimming then shortens.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (trim_white_space(rest).size() != rest.size()) return true;
  }
  return false;
}

bool begins_http(std::string_view text) {
  return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

}  // namespace

// The sign is removed in unsigned arithmetic, so even the smallest int64 has a magnitude. For
// -123456 the yuan digits are "1234", a comma falls where three digits remain, and the result is
// "-¥1,234.56".
std::string format_cents(std::int64_t cents) {
  const std::uint64_t magnitude =
      cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::string digits = std::to_string(magnitude / 100);
  std::string yuan;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) yuan += ',';
    yuan += digits[i];
  }
  const std::uint64_t rest = magnitude % 100;
  std::string out = cents < 0 ? "-¥" : "¥";
  out += yuan;
  out += '.';
  out += static_cast<char>('0' + rest / 10);
  out += static_cast<char>('0' + rest % 10);
  return out;
}

// Integers that read as a non-zero int64, arrays and objects are true; floats are false whatever
// their value. Of strings, only blank, "0" and "false" in any letter case are false, so "no"
// counts as true.
bool invite_flag(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      const auto v = value_as_i64(value);
      return v && *v != 0;
    }
    case json::value_t::number_float:
      return false;
    case json::value_t::string: {
      const std::string t = to_ascii_lower(trim_white_space(value.get_ref<const std::string&>()));
      return !(t.empty() || t == "0" || t == "false");
    }
    default:
      return true;
  }
}

std::optional<std::string> as_http_url(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (has_white_space(t) || !begins_http(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> invite_link(std::string_view site, std::string_view code) {
  const std::string_view c = trim_white_space(code);
  if (c.empty()) return std::nullopt;
  // A code that is already a complete link needs no site and is returned trimmed.
  if (auto url = as_http_url(c)) return url;
  std::string_view s = trim_white_space(site);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || has_white_space(s) || s.size() < 8 || s.find_first_of("#?") != std::string_view::npos ||
      !begins_http(s)) {
    return std::nullopt;
  }
  return std::string(s) + "/#/register?code=" + percent_encode(c);
}

InviteCodes read_invite_codes(const json& answer) {
  const json* data = json_member(answer, "data");
  const json& d = data != nullptr ? *data : answer;
  // The sources in order of preference are a codes array, a single codes object, the object itself
  // when it has a code, and a bare array. Only the first that fits is used, even if its entries
  // yield nothing.
  std::vector<const json*> candidates;
  const json* codes = json_member(d, "codes");
  if (codes != nullptr && codes->is_array()) {
    for (const json& c : *codes) candidates.push_back(&c);
  } else if (codes != nullptr && codes->is_object()) {
    candidates.push_back(codes);
  } else if (json_member(d, "code") != nullptr) {
    candidates.push_back(&d);
  } else if (d.is_array()) {
    for (const json& c : d) candidates.push_back(&c);
  }
  InviteCodes out;
  for (const json* entry : candidates) {
    // Link and code are filled separately, so they may come from different entries.
    if (!out.link.empty() && !out.code.empty()) break;
    if (!entry->is_object()) continue;
    if (out.link.empty()) {
      for (const std::string_view key : {"invite_url", "url", "link"}) {
        const json* v = json_member(*entry, key);
        if (v == nullptr || !v->is_string()) continue;
        if (auto url = as_http_url(v->get_ref<const std::string&>())) {
          out.link = *url;
          break;
        }
      }
    }
    if (out.code.empty()) {
      if (auto code = json_trimmed_text(json_member(*entry, "code"))) out.code = *code;
    }
  }
  // A code that is itself a URL moves to the link, but only when no entry gave one.
  if (out.link.empty()) {
    if (auto url = as_http_url(out.code)) {
      out.link = *url;
      out.code.clear();
    }
  }
  if (const json* stat = json_member(d, "stat"); stat != nullptr && stat->is_array() && stat->size() >= 2) {
    if (const auto cents = value_as_i64((*stat)[1])) out.commission = format_cents(*cents);
  }
  return out;
}

// Succeeds when there is no data member; one that invite_flag reads as false, such as false or 0,
// is an error.
ClientStatus check_invite_saved(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  if (data == nullptr || invite_flag(*data)) return {};
  return fail(make_api_error(status, "邀请码创建失败。", false, false));
}

// A string app_url inside data wins over one at the top level, which is read only when data offers
// none.
std::optional<std::string> read_site_url(const json& answer) {
  const json* source = nullptr;
  if (const json* data = json_member(answer, "data"); data != nullptr && data->is_object()) {
    if (const json* url = json_member(*data, "app_url"); url != nullptr && url->is_string()) source = url;
  }
  if (source == nullptr) {
    const json* url = json_member(answer, "app_url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    source = url;
  }
  return json_trimmed_text(source);
}

LinkOrGap site_link(const std::optional<std::string>& site, std::string_view code) {
  if (!site) return {"", std::string(kNoSiteGap)};
  if (auto link = invite_link(*site, code)) return {std::move(*link), ""};
  return {"", std::string(kBadSiteGap)};
}

// The missing-code text is used only when all three are empty, so a gap found earlier is kept.
std::string final_gap(std::string_view link, std::string_view code, std::string gap) {
  if (link.empty() && code.empty() && gap.empty()) return std::string(kNoCodeGap);
  return gap;
}

ordered_json invite_record(const json& element, std::size_t position) {
  const auto id = value_as_i64(json_member(element, "id"));
  std::int64_t created = value_as_i64(json_member(element, "created_at")).value_or(0);
  // Values above the threshold are taken as milliseconds and cut to seconds.
  if (created > kMillisThreshold) created /= 1000;
  const auto cents = value_as_i64(json_member(element, "get_amount"));
  ordered_json out;
  out["id"] = id ? *id : static_cast<std::int64_t>(position);
  out["createdAt"] = created;
  out["tradeNo"] = json_trimmed_text(json_member(element, "trade_no")).value_or("Unknown");
  // format_cents writes a minus itself but no plus: 500 gives "+¥5.00", -500 gives "-¥5.00" and 0
  // gives "¥0.00".
  out["amount"] = cents ? (*cents > 0 ? "+" : "") + format_cents(*cents) : std::string("Unknown");
  out["cents"] = cents ? ordered_json(*cents) : ordered_json(nullptr);
  return out;
}

ClientResult<RecordsPage> read_records_page(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  const json* list = plain_or_paged_list(answer);
  if (list == nullptr) return fail(make_api_error(status, "响应没有返佣记录", false, false));
  RecordsPage page;
  for (std::size_t p = 0; p < list->size(); ++p) page.records.push_back(invite_record((*list)[p], p));
  page.total = value_as_i64(json_member(answer, "total"));
  if (!page.total && data->is_object()) page.total = value_as_i64(json_member(*data, "total"));
  return page;
}

std::string records_query(int page) { return "current=" + std::to_string(page) + "&page_size=50"; }

std::string records_gap_text(const ClientError& error) {
  std::string out = "返佣记录读取失败。";
  if (error.kind() == ClientErrorKind::Transport) out += error.transport_text();
  if (error.kind() == ClientErrorKind::Api) out += error.api_info().message;
  return out;
}

// Returns whether another page should be fetched. The first total seen is kept: with a total of
// 120 and pages of 50, 50 and 20 records the results are true, true, false. With no total, only an
// empty page ends the run.
bool InviteRecords::add_page(RecordsPage page) {
  if (!total_ && page.total) total_ = page.total;
  if (page.records.empty()) return false;
  for (ordered_json& record : page.records) records_.push_back(std::move(record));
  return !(total_ && static_cast<std::int64_t>(records_.size()) >= *total_);
}

ordered_json InviteRecords::records() const {
  ordered_json out = ordered_json::array();
  for (const ordered_json& record : records_) out.push_back(record);
  return out;
}

ordered_json invite_payload(InvitePayload payload) {
  ordered_json out;
  out["link"] = std::move(payload.link);
  out["code"] = std::move(payload.code);
  out["confirmedCommission"] = std::move(payload.confirmed_commission);
  out["gap"] = std::move(payload.gap);
  // Keeps this field an array even when the caller never filled records.
  out["records"] = payload.records.is_array() ? std::move(payload.records) : ordered_json::array();
  out["recordsGap"] = std::move(payload.records_gap);
  out["recordsTotal"] = payload.records_total ? ordered_json(*payload.records_total) : ordered_json(nullptr);
  return out;
}

}  // namespace vorla::invite

// The base race: catalogue fetches, probes, the stages and the saving of a winner (see
// desktop/api_race.hpp; the catalogue document is read in api_catalog.cpp).
#include "desktop/account/api_race.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <variant>

#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/settings.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/shell/override_slot.hpp"
#include "desktop/shell/tasks.hpp"

namespace vorla::desktop {
namespace {

// The slot is allocated once and never destroyed, so a thread still running at program exit cannot
// find it already torn down.
OverrideSlot<ApiAddresses>& replaced_addresses() {
  static auto& slot = *new OverrideSlot<ApiAddresses>;
  return slot;
}

// Shared by catalogue fetches, probes and the trial client in run_api_race, so the trial meets the
// same limits as the real requests.
HttpLimits race_limits(std::chrono::milliseconds timeout) {
  HttpLimits limits;
  limits.total_timeout = timeout;
  limits.max_redirects = 10;
  limits.body_cap = kBodyCap;
  return limits;
}

// Builds a client for each call because the time-out is part of the client's limits. A client that
// cannot be built is reported as a failure of the Send stage, so callers handle one error type. An
// answer with an error status is still a success here; callers check the status themselves.
Result<HttpAnswer, HttpFailure> race_get(std::string_view url, std::chrono::milliseconds timeout) {
  ClientResult<HttpClient> client = build_http_client(std::nullopt, race_limits(timeout));
  if (!client) return fail(HttpFailure{HttpFailure::Stage::Send, std::move(client).error()});
  HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  return send_http(*client, request);
}

// Only the message of client_error_message is used and its relogin flag is dropped, so a failed
// fetch never signs the user out.
std::string failure_description(const ClientError& error) {
  if (error.kind() == ClientErrorKind::Transport) return error.transport_text();
  if (error.kind() == ClientErrorKind::Api) return error.api_info().message;
  return client_error_message(error).message;
}

using CatalogMessage = std::variant<Catalog, std::string>;

// A Catalog in the result means success and a string is the failure text. The checks run from
// status to JSON to content, so the text names the first thing that went wrong.
CatalogMessage catalog_fetch_task(const std::string& url) {
  Result<HttpAnswer, HttpFailure> answer = race_get(url, kCatalogTimeout);
  if (!answer) return "API 线路清单获取失败：" + failure_description(answer.error().error);
  const std::uint16_t status = answer->status;
  if (status < 200 || status > 299) {
    const std::optional<std::string_view> reason = http_reason_phrase(status);
    return "API 线路清单获取失败：HTTP " + std::to_string(status) + " " +
           std::string(reason.value_or("<unknown status code>")) + " (" + url + ")";
  }
  std::optional<Catalog> catalog = parse_catalog(answer->body);
  if (!catalog) return "API 线路清单不是 JSON。（" + url + "）";
  // A well-formed catalogue with nothing to race counts as a failure. Otherwise an empty copy that
  // arrives early would beat a useful one from another address.
  if (!catalog_has_lines(*catalog)) return "API 线路清单没有线路。（" + url + "）";
  return std::move(*catalog);
}

// Stage 1: the first good catalogue within 4 s, or the failure text.
CatalogMessage fetch_first_catalog(const std::vector<std::string>& urls) {
  // Each task holds its own share of the mailbox. This function may return while fetches are still
  // running, and their late sends then still reach a live object.
  auto mailbox = std::make_shared<Mailbox<CatalogMessage>>();
  for (const std::string& url : urls) {
    // The second callback sends a failure in place of the task's own message, so the loop below
    // can still count one message per address.
    spawn_detached(
        [mailbox, url] { (void)mailbox->send(catalog_fetch_task(url)); },
        [mailbox] { (void)mailbox->send(std::string("API 线路清单获取失败：task failed")); });
  }
  // One deadline covers all the receives. A fresh 4 s for each message would let three slow
  // addresses hold the race for up to 12 s.
  const auto deadline = std::chrono::steady_clock::now() + kCatalogTimeout;
  std::vector<std::string> errors;
  // Ends early once every address has failed, without waiting for the deadline. Failures are
  // collected and do not stop the wait, since a later address may still deliver.
  while (errors.size() < urls.size()) {
    std::optional<CatalogMessage> message = mailbox->receive_until(deadline);
    if (!message) break;
    if (auto* catalog = std::get_if<Catalog>(&*message)) {
      mailbox->close();
      return std::move(*catalog);
    }
    errors.push_back(std::get<std::string>(std::move(*message)));
  }
  mailbox->close();
  // Reached without any error text when nothing arrived before the deadline, or when there were no
  // addresses at all.
  if (errors.empty()) return std::string("API 线路清单获取失败：超时。");
  // The failure that arrived first is shown, which need not belong to the first address in the
  // table.
  return std::move(errors.front());
}

// Carries id and origin along with the result, because outcomes arrive in any order and the
// receiver keeps no link back to the target.
struct ProbeOutcome {
  std::string id;
  std::string origin;
  bool ok = false;
};

// The whole line is escaped here because ids, origins and failure texts can come from outside: a
// line feed in an id becomes "\x0a" and cannot start a second line. An empty `log` turns the
// diagnostics off.
void log_line(const RaceLog& log, const std::string& line) {
  if (log) log(escape_log_text(line));
}

}  // namespace

ApiAddresses builtin_api_addresses() {
  ApiAddresses a;
  for (std::string_view url : settings::CATALOG_URLS) a.catalog_urls.emplace_back(url);
  for (std::string_view origin : settings::BUILTIN_ORIGINS) a.builtin_origins.emplace_back(origin);
  return a;
}

// Returns a copy, so a race that has started keeps its tables even if they are replaced meanwhile.
ApiAddresses api_addresses() {
  if (auto replaced = replaced_addresses().get()) return *replaced;
  return builtin_api_addresses();
}

void replace_api_addresses(ApiAddresses addresses) { replaced_addresses().replace(std::move(addresses)); }

// Transport errors, other statuses and unexpected bodies all give a plain false; the reason is not
// reported. The text comparison is exact, so "Success" does not match "success".
bool probe_origin(std::string_view probe_address, const ProbeSettings& settings) {
  Result<HttpAnswer, HttpFailure> answer = race_get(probe_address, settings.timeout);
  if (!answer) return false;
  bool accepted = false;
  for (std::uint16_t s : settings.accepted) accepted = accepted || s == answer->status;
  if (!accepted) return false;
  const std::optional<nlohmann::json> value = parse_answer_json(answer->body);
  if (!value || !value->is_object()) return false;
  auto it = value->find("status");
  return it != value->end() && it->is_string() &&
         it->get_ref<const std::string&>() == settings.expected_status;
}

std::optional<RaceWinner> race_probes(const std::vector<ApiEntry>& entries,
                                      const ProbeSettings& settings, const RaceLog& log) {
  // The targets are collected before any task starts, so their number is fixed and the receive
  // loop knows how many outcomes to expect.
  std::vector<ProbeTarget> targets;
  for (const ApiEntry& entry : entries) {
    if (std::optional<ProbeTarget> t = probe_targets(entry, settings.path))
      targets.push_back(std::move(*t));
  }
  if (targets.empty()) return std::nullopt;
  auto mailbox = std::make_shared<Mailbox<ProbeOutcome>>();
  for (const ProbeTarget& target : targets) {
    // Captures are copies because the losing probes keep running after this function has returned
    // and its locals are gone.
    spawn_detached(
        [mailbox, target, settings] {
          const bool ok = probe_origin(target.probe_address, settings);
          (void)mailbox->send(ProbeOutcome{target.id, target.origin, ok});
        },
        [mailbox, target] {
          (void)mailbox->send(ProbeOutcome{target.id, target.origin, false});
        });
  }
  // Needs no deadline of its own: each probe is bounded by its time-out and sends one outcome,
  // with the second callback reporting a failed task as a failed probe. With three targets the
  // loop gives up after three failures.
  for (std::size_t received = 0; received < targets.size(); ++received) {
    std::optional<ProbeOutcome> outcome = mailbox->receive();
    if (!outcome) break;
    if (!outcome->ok) continue;
    // The base is built from the origin, never from the probe address, which may lie on another
    // host.
    RaceWinner winner{outcome->id, outcome->origin, outcome->origin + std::string(kApiPathSuffix)};
    log_line(log, "api base race winner id=" + winner.id + " origin=" + winner.origin +
                      " base=" + winner.base);
    mailbox->close();
    return winner;
  }
  mailbox->close();
  return std::nullopt;
}

RaceResult run_api_race(const ApiAddresses& addresses, const RaceLog& log) {
  // Every fetch and probe builds its own client with these settings (only its time-out differs),
  // so one that cannot be built stops the race before anything is sent.
  if (ClientResult<HttpClient> client =
          build_http_client(std::nullopt, race_limits(kCatalogTimeout));
      !client) {
    return {std::nullopt, "无法创建探测客户端：" + failure_description(client.error())};
  }
  CatalogMessage first = fetch_first_catalog(addresses.catalog_urls);
  // Once a catalogue has arrived, the built-in origins are not raced. At most the second one is
  // tried, as the fallback when the catalogue names no usable one.
  if (auto* catalog = std::get_if<Catalog>(&first)) {
    const ProbeSettings settings = catalog_probe_settings(*catalog);
    if (std::optional<RaceWinner> w = race_probes(catalog->apis, settings, log))
      return {std::move(w), ""};
    const std::string no_line = "没有可用的 API 线路。已尝试的探测都失败。";
    std::optional<std::string> origin =
        normalize_origin(catalog_fallback_origin(*catalog, addresses.builtin_origins));
    // The fallback skips probe_targets, so the rule on who may win has to be applied here.
    if (!origin || !origin_may_win(*origin)) return {std::nullopt, no_line};
    // Runs on the calling thread after all the other probes have failed, so it can add one more
    // full time-out to the wait.
    if (!probe_origin(*origin + settings.path, settings)) return {std::nullopt, no_line};
    RaceWinner winner{"fallback", *origin, *origin + std::string(kApiPathSuffix)};
    log_line(log,
             "api base race winner id=fallback origin=" + winner.origin + " base=" + winner.base);
    return {std::move(winner), ""};
  }
  const std::string& failure = std::get<std::string>(first);
  log_line(log, "api catalog unavailable, racing built-in origins: " + failure);
  const ProbeSettings builtin;  // DEFAULT_PROBE_PATH, 200, "success", 4 s
  if (std::optional<RaceWinner> w =
          race_probes(builtin_api_entries(addresses.builtin_origins), builtin, log)) {
    // A winner comes with a message here too: the reply is a success, but the user learns that the
    // catalogue could not be read.
    return {std::move(w), "线路清单暂时不可用，已改用内置 API。"};
  }
  return {std::nullopt, failure + " 内置线路也没有响应。"};
}

nlohmann::ordered_json select_api_base(AppState& state, const ApiAddresses& addresses,
                                       const RaceLog& log) {
  // The three winner fields are present in each reply and empty when there is no winner, so a
  // reader needs no test for missing keys.
  const auto reply = [](bool ok, const std::string& message, const RaceWinner* w) {
    nlohmann::ordered_json r;
    r["ok"] = ok;
    r["message"] = message;
    r["apiBase"] = w ? w->base : "";
    r["winnerId"] = w ? w->id : "";
    r["origin"] = w ? w->origin : "";
    return r;
  };
  RaceResult race = run_api_race(addresses, log);
  if (!race.winner) return reply(false, race.message, nullptr);
  const RaceWinner& w = *race.winner;
  // Checked before anything is written, so a base that cannot be normalised leaves the saved one
  // untouched.
  if (!normalize_api_base(w.base)) return reply(false, "胜出的 API 基址无效。", nullptr);
  // The reply names no winner if saving fails, even when "api-base.json" was already rewritten
  // before the session file failed.
  if (Status<std::string> moved = move_to_api_base(state, w.base); !moved) {
    return reply(false, "无法保存 API 基址：" + moved.error(), nullptr);
  }
  return reply(true, race.message, &w);
}

// The log callback runs on this command's thread, since the detached tasks only send to their
// mailboxes. Each line is flushed so it appears while the race is still going on.
CommandReply cmd_select_api_base(CommandContext& ctx, const NoArgs&) {
  return select_api_base(ctx.state, api_addresses(), [](const std::string& line) {
    std::cerr << line << '\n' << std::flush;
  });
}

}  // namespace vorla::desktop

// The base race: catalogue fetches, probes, the stages and the saving of a winner (see
// desktop/api_race.hpp; the catalogue document is read in api_catalog.cpp).
#include "desktop/api_race.hpp"

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "client/api_base.hpp"
#include "client/settings.hpp"
#include "desktop/commands.hpp"
#include "desktop/local_files.hpp"

namespace vorla::desktop {
namespace {

constexpr int kMaxProbeDepth = 64;  // probe answers are untrusted JSON

std::mutex g_addresses_mu;
std::optional<ApiAddresses> g_addresses;  // guarded by g_addresses_mu; none: the build settings

// The registered reason phrase of a status code, or nullptr for a code without one.
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// A bounded channel with one message per sender: a send after close() is dropped, so senders
// never wait and late results vanish.
template <class T>
class Channel {
 public:
  bool send(T message) {
    {
      std::scoped_lock l(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }
  // The next message, or none when the deadline passed first.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [this] { return !queue_.empty(); })) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  std::optional<T> receive() { return receive_until(std::chrono::steady_clock::time_point::max()); }
  void close() {
    std::scoped_lock l(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Runs `job` on a detached thread. `failed` reports the task's failure in its place when the
// thread cannot be started or the job throws (nothing may escape a thread), so every task sends
// exactly one message.
template <class Job, class Failed>
void start_detached(Job job, Failed failed) {
  const auto guarded = [job = std::move(job), failed]() mutable noexcept {
    try {
      job();
    } catch (...) {
      try {
        failed();
      } catch (...) {
      }
    }
  };
  try {
    std::thread(guarded).detach();
  } catch (...) {
    try {
      failed();
    } catch (...) {
    }
  }
}

HttpLimits race_limits(std::chrono::milliseconds timeout) {
  HttpLimits limits;
  limits.total_timeout = timeout;
  limits.max_redirects = 10;
  limits.body_cap = kBodyCap;
  return limits;
}

Result<HttpAnswer, HttpFailure> race_get(std::string_view url, std::chrono::milliseconds timeout) {
  ClientResult<HttpClient> client = build_http_client(std::nullopt, race_limits(timeout));
  if (!client) return fail(HttpFailure{HttpFailure::Stage::Send, std::move(client).error()});
  HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  return send_http(*client, request);
}

std::string failure_description(const ClientError& error) {
  if (error.kind() == ClientErrorKind::Transport) return error.transport_text();
  if (error.kind() == ClientErrorKind::Api) return error.api_info().message;
  return client_error_message(error).message;
}

using CatalogMessage = std::variant<Catalog, std::string>;

CatalogMessage catalog_fetch_task(const std::string& url) {
  Result<HttpAnswer, HttpFailure> answer = race_get(url, kCatalogTimeout);
  if (!answer) return "API 线路清单获取失败：" + failure_description(answer.error().error);
  const std::uint16_t status = answer->status;
  if (status < 200 || status > 299) {
    const char* reason = reason_phrase(status);
    return "API 线路清单获取失败：HTTP " + std::to_string(status) + " " +
           (reason ? reason : "<unknown status code>") + " (" + url + ")";
  }
  std::optional<Catalog> catalog = parse_catalog(answer->body);
  if (!catalog) return "API 线路清单不是 JSON。（" + url + "）";
  if (!catalog_has_lines(*catalog)) return "API 线路清单没有线路。（" + url + "）";
  return std::move(*catalog);
}

// Stage 1: the first good catalogue within 4 s, or the failure text.
CatalogMessage fetch_first_catalog(const std::vector<std::string>& urls) {
  auto channel = std::make_shared<Channel<CatalogMessage>>();
  for (const std::string& url : urls) {
    start_detached([channel, url] { (void)channel->send(catalog_fetch_task(url)); },
                   [channel] { (void)channel->send(std::string("API 线路清单获取失败：task failed")); });
  }
  const auto deadline = std::chrono::steady_clock::now() + kCatalogTimeout;
  std::vector<std::string> errors;
  while (errors.size() < urls.size()) {
    std::optional<CatalogMessage> message = channel->receive_until(deadline);
    if (!message) break;
    if (auto* catalog = std::get_if<Catalog>(&*message)) {
      channel->close();
      return std::move(*catalog);
    }
    errors.push_back(std::get<std::string>(std::move(*message)));
  }
  channel->close();
  if (errors.empty()) return std::string("API 线路清单获取失败：超时。");
  return std::move(errors.front());
}

struct ProbeOutcome {
  std::string id;
  std::string origin;
  bool ok = false;
};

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

ApiAddresses api_addresses() {
  std::scoped_lock l(g_addresses_mu);
  return g_addresses ? *g_addresses : builtin_api_addresses();
}

void replace_api_addresses(ApiAddresses addresses) {
  std::scoped_lock l(g_addresses_mu);
  g_addresses = std::move(addresses);
}

bool probe_origin(std::string_view probe_address, const ProbeSettings& settings) {
  Result<HttpAnswer, HttpFailure> answer = race_get(probe_address, settings.timeout);
  if (!answer) return false;
  bool accepted = false;
  for (std::uint16_t s : settings.accepted) accepted = accepted || s == answer->status;
  if (!accepted) return false;
  try {
    const nlohmann::json value = nlohmann::json::parse(
        answer->body.begin(), answer->body.end(),
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                             event == nlohmann::json::parse_event_t::array_start;
          if (opens && depth >= kMaxProbeDepth) throw std::runtime_error("deep");
          return true;
        });
    if (!value.is_object()) return false;
    auto it = value.find("status");
    return it != value.end() && it->is_string() &&
           it->get_ref<const std::string&>() == settings.expected_status;
  } catch (...) {
    return false;
  }
}

std::optional<RaceWinner> race_probes(const std::vector<ApiEntry>& entries,
                                      const ProbeSettings& settings, const RaceLog& log) {
  std::vector<ProbeTarget> targets;
  for (const ApiEntry& entry : entries) {
    if (std::optional<ProbeTarget> t = probe_targets(entry, settings.path)) targets.push_back(std::move(*t));
  }
  if (targets.empty()) return std::nullopt;
  auto channel = std::make_shared<Channel<ProbeOutcome>>();
  for (const ProbeTarget& target : targets) {
    start_detached(
        [channel, target, settings] {
          const bool ok = probe_origin(target.probe_address, settings);
          (void)channel->send(ProbeOutcome{target.id, target.origin, ok});
        },
        [channel, target] { (void)channel->send(ProbeOutcome{target.id, target.origin, false}); });
  }
  for (std::size_t received = 0; received < targets.size(); ++received) {
    std::optional<ProbeOutcome> outcome = channel->receive();
    if (!outcome) break;
    if (!outcome->ok) continue;
    RaceWinner winner{outcome->id, outcome->origin, outcome->origin + std::string(kApiPathSuffix)};
    log_line(log, "api base race winner id=" + winner.id + " origin=" + winner.origin +
                      " base=" + winner.base);
    channel->close();
    return winner;
  }
  channel->close();
  return std::nullopt;
}

RaceResult run_api_race(const ApiAddresses& addresses, const RaceLog& log) {
  // Every fetch and probe builds its own client with these settings (only its time-out differs),
  // so one that cannot be built stops the race before anything is sent.
  if (ClientResult<HttpClient> client = build_http_client(std::nullopt, race_limits(kCatalogTimeout)); !client) {
    return {std::nullopt, "无法创建探测客户端：" + failure_description(client.error())};
  }
  CatalogMessage first = fetch_first_catalog(addresses.catalog_urls);
  if (auto* catalog = std::get_if<Catalog>(&first)) {
    const ProbeSettings settings = catalog_probe_settings(*catalog);
    if (std::optional<RaceWinner> w = race_probes(catalog->apis, settings, log)) return {std::move(w), ""};
    const std::string no_line = "没有可用的 API 线路。已尝试的探测都失败。";
    std::optional<std::string> origin =
        normalize_origin(catalog_fallback_origin(*catalog, addresses.builtin_origins));
    if (!origin || !origin_may_win(*origin)) return {std::nullopt, no_line};
    if (!probe_origin(*origin + settings.path, settings)) return {std::nullopt, no_line};
    RaceWinner winner{"fallback", *origin, *origin + std::string(kApiPathSuffix)};
    log_line(log, "api base race winner id=fallback origin=" + winner.origin + " base=" + winner.base);
    return {std::move(winner), ""};
  }
  const std::string& failure = std::get<std::string>(first);
  log_line(log, "api catalog unavailable, racing built-in origins: " + failure);
  const ProbeSettings builtin;  // DEFAULT_PROBE_PATH, 200, "success", 4 s
  if (std::optional<RaceWinner> w = race_probes(builtin_api_entries(addresses.builtin_origins), builtin, log)) {
    return {std::move(w), "线路清单暂时不可用，已改用内置 API。"};
  }
  return {std::nullopt, failure + " 内置线路也没有响应。"};
}

nlohmann::ordered_json select_api_base(AppState& state, const ApiAddresses& addresses,
                                       const RaceLog& log) {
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
  if (!normalize_api_base(w.base)) return reply(false, "胜出的 API 基址无效。", nullptr);
  if (Status<std::string> saved = save_api_base(state.data_dir, w.base); !saved) {
    return reply(false, "无法保存 API 基址：" + saved.error(), nullptr);
  }
  // The session file is written under the session lock, so a sign-out cannot interleave.
  Status<std::string> session_saved = state.session.update([&](std::optional<Session>& held) -> Status<std::string> {
    if (!held) return {};
    held->api_base = w.base;
    return save_session_file(state.data_dir, *held);
  });
  if (!session_saved) return reply(false, "无法保存 API 基址：" + session_saved.error(), nullptr);
  return reply(true, race.message, &w);
}

CommandReply cmd_select_api_base(CommandContext& ctx, const NoArgs&) {
  return select_api_base(ctx.state, api_addresses(), [](const std::string& line) {
    std::cerr << line << '\n' << std::flush;
  });
}

}  // namespace vorla::desktop

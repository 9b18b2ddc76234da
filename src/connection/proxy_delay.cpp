/*
 * Carries out a node's delay test and words its result. test_proxy_delay checks the kernel, copies
 * the controller's address and secret, and sends one request; delay_reply_of turns status and body
 * into the reply, which delay_reply_json shapes for the front end. The liveness check and the copy
 * are separate holds of the lock, so the record can vanish between them; both cases give the same
 * answer.
 */
#include "desktop/connection/proxy_delay.hpp"

#include <chrono>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/http.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/connection/probe_addresses.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_state.hpp"

namespace vorla::desktop {
namespace {

// Longer than the 5000 ms given to the kernel: the 3000 ms left over let the kernel's own timeout
// answer arrive before this request gives up.
constexpr std::chrono::milliseconds kDelayRequestLimit{8000};

DelayReply failed(std::string message) {
  return DelayReply{false, std::nullopt, std::move(message)};
}

// The recorded kernel's address and secret while it lives; none otherwise.
struct ControllerCopy {
  std::string controller;
  std::string secret;
};

bool recorded_and_alive(Guarded<KernelState>& kernel_state) {
  return kernel_state.update([](KernelState& k) {
    // The null test must come first, since launch is reached through the pointer.
    return k.running_kernel != nullptr && kernel_alive(k.running_kernel->launch);
  });
}

std::optional<ControllerCopy> copy_controller(Guarded<KernelState>& kernel_state) {
  return kernel_state.update([](const KernelState& k) -> std::optional<ControllerCopy> {
    // Tested again because a disconnect may have removed the record since the liveness check.
    if (!k.running_kernel) return std::nullopt;
    return ControllerCopy{k.running_kernel->controller, k.running_kernel->secret};
  });
}

}  // namespace

nlohmann::ordered_json delay_reply_json(const DelayReply& reply) {
  nlohmann::ordered_json j;
  j["ok"] = reply.ok;
  // A default-constructed JSON value is null, so the key is present in a failure too.
  j["delayMs"] =
      reply.delay_ms ? nlohmann::ordered_json(*reply.delay_ms) : nlohmann::ordered_json();
  j["message"] = reply.message;
  return j;
}

std::string delay_path(std::string_view name, std::string_view check_url) {
  // Without the encoding, a slash in a node name would split the path, and an ampersand in the
  // check address would start a new query parameter.
  return "/proxies/" + percent_encode(name) + "/delay?url=" + percent_encode(check_url) +
         "&timeout=" + std::to_string(kDelayKernelTimeoutMs) + "&expected=204";
}

DelayReply delay_reply_of(std::uint16_t status, std::string_view body) {
  // A body that does not parse becomes null, which fails both object tests below and ends in a
  // general text.
  const nlohmann::json answer = parse_answer_json(utf8_lossy(body)).value_or(nlohmann::json());
  if (status == 200) {
    if (answer.is_object()) {
      const auto it = answer.find("delay");
      // A float such as 12.0 is not an integer delay; only positive integers count.
      if (it != answer.end() && it->is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so -5 fails the first test and 0
        // the second. A delay of 42 gives "42 ms".
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
          const std::uint64_t ms = it->get<std::uint64_t>();
          return DelayReply{true, ms, std::to_string(ms) + " ms"};
        }
      }
    }
    return failed("测试失败。");
  }
  // Decided before the message is looked up, so a timeout reads the same whatever the body says.
  if (status == 408 || status == 504) return failed("超时。");
  if (answer.is_object()) {
    const auto it = answer.find("message");
    if (it != answer.end() && it->is_string()) {
      const std::string text = it->get<std::string>();
      const std::string_view trimmed = trim_white_space(text);
      // With status 503, a message of " busy " is shown as "busy"; a blank one falls through to
      // the text with the HTTP status.
      if (!trimmed.empty()) return failed(std::string(trimmed));
    }
  }
  return failed("测试失败（HTTP " + std::to_string(status) + "）。");
}

DelayReply test_proxy_delay(Guarded<KernelState>& kernel_state, std::string_view name,
                            std::string_view check_url) {
  const std::string_view node = trim_white_space(name);
  if (node.empty()) return failed(std::string(kNoNodeToTestText));
  if (!recorded_and_alive(kernel_state)) return failed(std::string(kConnectBeforeDelayText));
  const std::optional<ControllerCopy> copy = copy_controller(kernel_state);
  if (!copy) return failed(std::string(kConnectBeforeDelayText));

  HttpLimits limits;
  limits.total_timeout = kDelayRequestLimit;
  const HttpClient client = build_direct_http_client(limits);
  HttpRequest request;
  request.url = controller_url(copy->controller, delay_path(node, check_url));
  request.headers = {{"Authorization", controller_authorization(copy->secret)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(client, request);
  // Reached only when no HTTP answer came; an error status is an answer and goes to
  // delay_reply_of.
  if (!answer) return failed(std::string(kKernelSilentText));
  return delay_reply_of(answer->status, answer->body);
}

CommandReply cmd_test_proxy_delay(CommandContext& ctx, const NameArgs& args) {
  // The temporary address set lives until the whole expression ends, so the view of its check
  // address stays valid during the test.
  return delay_reply_json(
      test_proxy_delay(ctx.state.kernel_state, args.name, probe_addresses().delay_check_url));
}

}  // namespace vorla::desktop

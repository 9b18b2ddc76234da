/*
 * Talks to the kernel's controller over plain HTTP. The client holds only its limits, so
 * controller_get joins the address, path and secret afresh for each call. A failed exchange and a
 * status outside 200-299 both come back as text.
 */
#include "desktop/kernel/controller_client.hpp"

#include "base/utf8.hpp"
#include "http_text.hpp"

namespace vorla::desktop {

Result<ControllerClient, std::string> controller_client(std::chrono::nanoseconds time_limit) {
  // curl reads a zero limit as "no limit": the shortest limit it can keep is one millisecond.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(time_limit);
  // Only a zero or negative limit gets here below one: the ceil already turns 1 ns into 1 ms and
  // 1500 us into 2 ms.
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  HttpLimits limits;
  limits.total_timeout = ms;
  limits.read_error_bodies = false;
  return ControllerClient(build_direct_http_client(limits));
}

std::string controller_url(std::string_view controller, std::string_view path) {
  std::string url = "http://";
  url += controller;
  url += path;
  return url;
}

std::string controller_authorization(std::string_view secret) {
  return "Bearer " + std::string(secret);
}

Result<std::string, std::string> controller_get(const ControllerClient& client,
                                                std::string_view controller,
                                                std::string_view secret, std::string_view path) {
  HttpRequest request;
  request.url = controller_url(controller, path);
  request.headers = {{"Authorization", controller_authorization(secret)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(client.http(), request);
  if (!answer) return fail(kernel_detail::http_error_display(answer.error().error));
  // A redirect status that reaches this point is a failure too: 302 gives "HTTP 302".
  if (answer->status < 200 || answer->status > 299) {
    return fail("HTTP " + std::to_string(answer->status));
  }
  return utf8_lossy(answer->body);
}

}  // namespace vorla::desktop

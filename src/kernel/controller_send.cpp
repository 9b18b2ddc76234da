/*
 * Sends one JSON request to the controller, with the URL and bearer header built by the same
 * helpers as controller_get, and returns the bare status.
 */
#include "desktop/kernel/controller_send.hpp"

#include "http_text.hpp"

namespace vorla::desktop {

using kernel_detail::http_error_display;

Result<std::uint16_t, std::string> controller_send(const ControllerClient& client,
                                                   std::string_view method,
                                                   std::string_view controller,
                                                   std::string_view secret, std::string_view path,
                                                   std::string body) {
  HttpRequest request;
  request.post = true;
  request.method_override = std::string(method);
  request.url = controller_url(controller, path);
  request.headers = {{"Authorization", controller_authorization(secret)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  Result<HttpAnswer, HttpFailure> answer = send_http(client.http(), request);
  if (!answer) return fail(http_error_display(answer.error().error));
  // Unlike in controller_get, a 404 or 500 is a successful result here, so the caller has to test
  // the status itself.
  return answer->status;
}

}  // namespace vorla::desktop

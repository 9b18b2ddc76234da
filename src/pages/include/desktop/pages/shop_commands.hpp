// Two pieces of the shop's commands (desktop/pages/commands.hpp) that other code and tests reach
// directly: the payment-method request and the opening of a cashier page.
// Both block (network, opener) and run on a task of the async runtime.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/errors.hpp"
#include "desktop/pages/account_frame.hpp"
#include "host/app.hpp"

namespace vorla::desktop {

// GET "/user/order/getPaymentMethod" and its PaymentMethodItem list, read on the account frame.
[[nodiscard]] ClientResult<nlohmann::ordered_json> fetch_payment_methods(const AccountCall& call);

// Hands a cashier URL to the application's opener (AppHandle::open_url, which launches the
// system's default handler with the URL as its one argument, never through a shell). Only a
// trimmed URL beginning with lower-case "https://" or "http://" is opened. The error is the
// user's sentence.
[[nodiscard]] Status<std::string> open_payment_link(host::AppHandle& app, std::string_view url);

}  // namespace vorla::desktop

#include "desktop/connection/probe_addresses.hpp"

#include <mutex>
#include <optional>

#include "client/settings.hpp"

namespace vorla::desktop {
namespace {

std::mutex g_mu;
std::optional<ProbeAddresses> g_replaced;  // guarded by g_mu

}  // namespace

ProbeAddresses builtin_probe_addresses() {
  ProbeAddresses a;
  a.exit_lookup_urls = {
      "https://" + std::string(settings::EXIT_LOOKUP_HOST_1) + "/geoip",
      "http://" + std::string(settings::EXIT_LOOKUP_HOST_2) + "/json/?fields=countryCode,query"};
  a.delay_check_url = "https://" + std::string(settings::DELAY_CHECK_HOST) + "/generate_204";
  return a;
}

ProbeAddresses probe_addresses() {
  std::scoped_lock l(g_mu);
  return g_replaced ? *g_replaced : builtin_probe_addresses();
}

void replace_probe_addresses(ProbeAddresses addresses) {
  std::scoped_lock l(g_mu);
  g_replaced = std::move(addresses);
}

}  // namespace vorla::desktop

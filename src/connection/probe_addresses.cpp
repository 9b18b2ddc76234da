/*
 * Supplies the addresses used for the exit lookup and the delay test: an installed replacement as
 * a whole, otherwise the set built from the settings.
 */
#include "desktop/connection/probe_addresses.hpp"

#include "client/settings.hpp"
#include "desktop/shell/override_slot.hpp"

namespace vorla::desktop {
namespace {

OverrideSlot<ProbeAddresses>& replaced_addresses() {
  // Allocated once and never destroyed, so a thread still running at program exit can read it.
  static auto& slot = *new OverrideSlot<ProbeAddresses>;
  return slot;
}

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
  if (auto replaced = replaced_addresses().get()) return *replaced;
  return builtin_probe_addresses();
}

void replace_probe_addresses(ProbeAddresses addresses) {
  replaced_addresses().replace(std::move(addresses));
}

}  // namespace vorla::desktop

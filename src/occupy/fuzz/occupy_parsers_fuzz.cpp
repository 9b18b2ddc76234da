// The readers of what other programs hand the occupancy code, on arbitrary bytes: a control
// port's answer, the backup file as a crash or another program may have left it, and netstat's
// and networksetup's output. None may crash, and what they give back keeps their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/occupy/control_ports.hpp"
#include "desktop/occupy/network_services.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorla::desktop;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto reply = parse_http_response(bytes)) (void)tun_state_of(reply->body);

  const BackupReading reading = read_proxy_backup(bytes);
  // A complete reading holds exactly the services it salvaged, and reads back from its own text.
  if (reading.complete) {
    if (reading.backup.macos != reading.services) std::abort();
    if (!(read_proxy_backup(render_proxy_backup(reading.backup)).backup == reading.backup)) {
      std::abort();
    }
  }

  const RouteTable table = parse_route_table(bytes);
  for (const auto& e : table.entries) {
    if (!canonical_destination(e.destination) || e.destination == "default") std::abort();
  }
  (void)route_guard(snapshot_from_table(table, ConnectionMode::Tun), std::nullopt, table);
  (void)parse_proxy_settings(bytes);
  (void)parse_enabled_services(bytes);
  return 0;
}

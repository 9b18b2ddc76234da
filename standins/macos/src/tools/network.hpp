// IPv4 destinations as the routing tools write them: "default", dotted octets left-aligned
// ("192.168.1" is 192.168.1.0), with an optional "/prefix".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorla::macos_standin::tools {

// A destination text as written, the address not masked, so "1.2.3.4/8" keeps its host part.
struct WrittenNetwork {
  std::uint32_t address = 0;
  int octets = 0;  // how many were written, 1..4
  int prefix = 0;  // the "/prefix", or 8 per written octet when there is none
  bool has_mask = false;
};

// Neither "default" nor anything else that is not dotted decimal octets: none.
std::optional<WrittenNetwork> parse_written_network(const std::string& text);

// netstat's form of a stored destination: a host route (flags with "H", or four octets without a
// mask) prints all four octets; a network drops trailing zero octets down to its class's minimum
// (A 1, B 2, C and above 3) and the "/prefix" when it equals the class's own (A 8, B 16, C 24)
// and no host bits are set; 0.0.0.0/0 is "default". Texts that are not an IPv4 destination come
// back as they are.
std::string mac_destination(const std::string& stored, const std::string& flags);

}  // namespace vorla::macos_standin::tools

/*
 * Turns a stored destination text into the short form netstat prints. The text is first parsed
 * into an address, an octet count and a prefix; the printing step then uses the octet count and
 * mask to tell hosts from networks and drops what the address class implies. Text that does not
 * parse passes through unchanged.
 */
#include "network.hpp"

#include <charconv>

namespace vorla::macos_standin::tools {
namespace {

// Signs, spaces, trailing characters and overflow are all refused; leading zeros are accepted.
std::optional<unsigned> small_number(const std::string& s, unsigned max) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<WrittenNetwork> parse_written_network(const std::string& text) {
  const auto slash = text.find('/');
  const std::string dotted = text.substr(0, slash);
  WrittenNetwork n;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    auto octet = small_number(dotted.substr(start, dot - start), 255);
    // Stopping at a fifth octet keeps the shift below from going negative.
    if (!octet || n.octets == 4) return std::nullopt;
    n.address |= *octet << (24 - 8 * n.octets);
    ++n.octets;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  n.prefix = 8 * n.octets;
  if (slash != std::string::npos) {
    auto p = small_number(text.substr(slash + 1), 32);
    if (!p) return std::nullopt;
    n.prefix = static_cast<int>(*p);
    n.has_mask = true;
  }
  return n;
}

std::string mac_destination(const std::string& stored, const std::string& flags) {
  const auto n = parse_written_network(stored);
  if (!n) return stored;
  if (n->address == 0 && n->prefix == 0) return "default";
  const auto octet = [&](int i) { return (n->address >> (24 - 8 * i)) & 0xFFu; };
  const bool host = flags.find('H') != std::string::npos || (n->octets == 4 && !n->has_mask);
  const unsigned first = octet(0);
  const int class_octets = first < 128 ? 1 : first < 192 ? 2 : 3;
  // No prefix equals -1, so networks from 224 up print theirs.
  const int class_prefix = first < 128 ? 8 : first < 192 ? 16 : first < 224 ? 24 : -1;
  int shown = 4;
  while (!host && shown > class_octets && octet(shown - 1) == 0) --shown;
  std::string out;
  for (int i = 0; i < shown; ++i) out += (i ? "." : "") + std::to_string(octet(i));
  // A host part beyond the mask keeps the mask, so route reads the printed text back as this row.
  const std::uint32_t mask = n->prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - n->prefix);
  const bool masked = (n->address & ~mask) == 0;
  if (!host && (n->prefix != class_prefix || !masked)) out += "/" + std::to_string(n->prefix);
  return out;
}

}  // namespace vorla::macos_standin::tools

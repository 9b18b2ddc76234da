// The YAML reader, our writer and the configuration builder on arbitrary text. Besides not
// crashing: whatever the reader takes, the writer writes, and what it writes reads back as the
// same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/kernel_config.hpp"
#include "client/nodes.hpp"
#include "client/yaml.hpp"

namespace {

bool same(const vorla::yaml::Node& a, const vorla::yaml::Node& b) {
  if (a.kind() != b.kind() || a.tag() != b.tag() || a.scalar() != b.scalar() ||
      a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.is_mapping() ? !same(a.key(i), b.key(i)) || !same(a.value(i), b.value(i))
                       : !same(a.item(i), b.item(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vorla::yaml::parse(text);
  if (doc) {
    auto written = vorla::yaml::emit(*doc);
    if (!written) std::abort();
    auto again = vorla::yaml::parse(*written);
    if (!again || !same(*doc, *again)) std::abort();
  }
  (void)vorla::kernel_config::write_kernel_config(text, "tun", std::nullopt, "secret",
                                                  "127.0.0.1:9090");
  (void)vorla::kernel_config::write_kernel_config(text, "global", "a", "secret", "127.0.0.1:9090");
  (void)vorla::nodes::read_node_list(text);
  (void)vorla::kernel_config::dns_mode_of(text);
  return 0;
}

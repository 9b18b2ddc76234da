// The notice board's HTML-to-text reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/notice_text.hpp"

// Converts arbitrary bytes to text, then gives that text to the summary and the list splitter,
// which therefore see only what the converter produces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = vorla::notice::notice_html_to_text(html);
  (void)vorla::notice::notice_summary(text);
  (void)vorla::notice::split_list_items(text);
  return 0;
}

// The strict JSON record reader of the local state files, on arbitrary bytes: a parse never
// crashes, and a record that passes its shape reads back every field it lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/json_record.hpp"

namespace jr = vorla::json_record;

namespace {

// Feeds arbitrary bytes to the UTF-8 check, the strict parser and the two record readers. The
// input is tried both as one record of the file shape and as a list of the entry shape, which the
// file shape also nests under its log field. Results are dropped, so only a crash or a sanitizer
// report counts as a failure.
const jr::RecordShape& entry_shape() {
  static const jr::RecordShape shape{{{"atMs", jr::FieldType::I64, true},
                                     {"level", jr::FieldType::Text, true},
                                     {"message", jr::FieldType::Text, false}}};
  return shape;
}

// The shape holds a pointer to the entry shape, which stays valid because both are function
// statics.
const jr::RecordShape& file_shape() {
  static const jr::RecordShape shape{{{"v", jr::FieldType::U32, true},
                                     {"api_base", jr::FieldType::Text, true},
                                     {"is_admin", jr::FieldType::Bool, false},
                                     {"traffic", jr::FieldType::U64, false},
                                     {"ids", jr::FieldType::I64List, false},
                                     {"log", jr::FieldType::RecordList, false, &entry_shape()}}};
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jr::is_valid_utf8(text);
  (void)jr::parse_strict_json(text);
  // Fields are read only once the whole shape has been accepted, each through the accessor for its
  // declared type.
  if (auto record = jr::parse_record(text, file_shape())) {
    (void)record->unsigned_integer("v");
    (void)record->text("api_base");
    (void)record->boolean("is_admin");
    (void)record->unsigned_integer("traffic");
    (void)record->integers("ids");
    for (const auto& entry : record->records("log")) (void)entry.text("level");
  }
  (void)jr::parse_record_list(text, entry_shape());
  return 0;
}

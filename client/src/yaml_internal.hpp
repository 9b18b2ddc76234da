// Scalar resolution shared by the YAML model, reader and emitter. Internal to the client library;
// pure functions, any thread.
#pragma once

#include <string_view>

#include "client/yaml.hpp"

namespace vorla::yaml {

// The core schema's reading of an untagged plain scalar.
[[nodiscard]] Kind resolve_plain(std::string_view value);
[[nodiscard]] Kind resolve_scalar(std::string_view value, ScalarStyle style, std::string_view tag);
[[nodiscard]] bool tag_is_tagged_value(std::string_view tag);

}  // namespace vorla::yaml

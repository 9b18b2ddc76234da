#include "client/json_write.hpp"

namespace vorla {
namespace {

std::string dump(const nlohmann::ordered_json& value, int indent) {
  // replace: a text with broken UTF-8 must not turn a save into an exception.
  return value.dump(indent, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string to_pretty_json(const nlohmann::ordered_json& value) { return dump(value, 2); }

std::string to_compact_json(const nlohmann::ordered_json& value) { return dump(value, -1); }

}  // namespace vorla

/*
 * Strips the JSON library's prefix from an exception's text and moves a line and column named
 * there into separate numbers of the error.
 */
#include "core/zori/json_error.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace zev {

AdapterError serialization_error_from(const std::exception& e) {
  std::string what = e.what();
  if (dynamic_cast<const nlohmann::json::exception*>(&e) == nullptr) {
    return AdapterError::serialization(std::move(what));
  }
  // "[json.exception.parse_error.101] parse error at line 3, column 7: <message>"
  static const std::regex kPrefix(R"(^\[json\.exception\.[a-z_]+\.\d+\] )");
  static const std::regex kPosition(R"(^(.*?) at line (\d+), column (\d+): )");
  what = std::regex_replace(what, kPrefix, "", std::regex_constants::format_first_only);
  std::smatch m;
  if (std::regex_search(what, m, kPosition)) {
    return AdapterError::serialization(m.suffix().str(), std::stoull(m[2].str()),
                                       std::stoull(m[3].str()));
  }
  return AdapterError::serialization(std::move(what));
}

}  // namespace zev

/*
 * Parses JSON text without exceptions and copies the parsed tree, depth first, into an OutValue.
 * Rejected text and a JSON null both come back as null, so a caller cannot tell them apart by the
 * result.
 */
#include "cli/output/json_out_value.h"

#include <nlohmann/json.hpp>

namespace zev {
namespace {

using nlohmann::json;

OutValue convert(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return OutValue(v.get<bool>());
    // The parser types 5 as unsigned and -5 as signed, so parsed non-negative integers become UInt
    // and negative ones Int.
    case json::value_t::number_unsigned: return OutValue(v.get<uint64_t>());
    case json::value_t::number_integer: return OutValue(v.get<int64_t>());
    case json::value_t::number_float: return OutValue(v.get<double>());
    case json::value_t::string: return OutValue(v.get<std::string>());
    case json::value_t::array: {
      OutValue a = OutValue::array();
      for (const json& item : v) a.push(convert(item));
      return a;
    }
    case json::value_t::object: {
      // nlohmann's objects iterate in ascending key order.
      OutValue o = OutValue::object();
      for (const auto& [key, item] : v.items()) o.set(key, convert(item));
      return o;
    }
    default: return OutValue();
  }
}

}  // namespace

OutValue out_value_from_json(std::string_view json_text) {
  json v = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return OutValue();
  return convert(v);
}

}  // namespace zev

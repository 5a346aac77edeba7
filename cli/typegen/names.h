// Identifiers made from tool ids, property and definition names for the
// generated bindings. Both results hold only ASCII letters, digits and "_",
// are never empty and never begin with a digit. A word character is an ASCII
// letter or digit; every other code point ("_" and non-ASCII letters too) is
// a separator.
#pragma once

#include <string>
#include <string_view>

namespace zev {

// Separators dropped, the first character of each run upper-cased (letters
// inside a run keep their case): "weather.get" -> "WeatherGet",
// "3d-model" -> "_3dModel", "" or "--" -> "_".
std::string to_pascal_case(std::string_view text);

// Word characters kept, one "_" per separator code point whatever its byte
// length: "weather.get" -> "weather_get", "über" -> "_ber", "" -> "_".
std::string sanitize_tool_id(std::string_view tool_id);

}  // namespace zev

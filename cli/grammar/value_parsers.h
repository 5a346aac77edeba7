// The grammar's built-in value parsers: unsigned integers, booleans and
// closed sets of names.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/grammar/command_def.h"
#include "platform/result.h"

namespace zev::grammar {

enum class IntError : uint8_t { Empty, InvalidDigit, PosOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
const char* message(IntError e);
// Same as message(e).

// Unsigned integer in `radix` (10 or 16): an optional "+", then one or more
// digits; the value must not exceed `max`.
Result<uint64_t, IntError> parse_unsigned(std::string_view s, unsigned radix,
                                          uint64_t max = std::numeric_limits<uint64_t>::max());

// Decimal unsigned values of the given width.
ValueParser u64_value();
ValueParser u32_value();
ValueParser u8_value();
ValueParser usize_value();

// Sets `possible_values` to true/false and stores a bool.
Arg& bool_value(Arg& a);
inline Arg&& bool_value(Arg&& a) {
  bool_value(a);
  return std::move(a);
}

// A closed set of names, each with its typed value and help text.
template <class T>
Arg& enum_value(Arg& a, std::vector<std::pair<PossibleValue, T>> values) {
  std::vector<PossibleValue> names;
  for (const auto& [pv, v] : values) names.push_back(pv);
  a.possible_values = std::move(names);
  a.parser = [values](const std::string& raw) -> Result<std::any, std::string> {
    for (const auto& [pv, v] : values) {
      if (pv.name == raw) return std::any(v);
    }
    return err(std::string("unknown value"));
  };
  return a;
}
template <class T>
Arg&& enum_value(Arg&& a, std::vector<std::pair<PossibleValue, T>> values) {
  enum_value<T>(a, std::move(values));
  return std::move(a);
}

}  // namespace zev::grammar

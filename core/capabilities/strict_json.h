// A strict JSON reader for signed records: the input becomes a small tree
// that keeps every object member in input order (duplicates included), so
// the typed readers above it decide about repeated names themselves. Nesting
// is limited to 128 levels and only JSON white space may follow the value.
// The writer side escapes strings exactly as the signed forms require.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxJsonDepth = 128;

// A reading refusal. A syntax error carries where it was found (line and
// column from 1; column 0 when the input ended at the start of a line), and
// its message ends in " at line L column C"; the typed readers' refusals
// carry no position.
struct JsonReadError {
  std::string text;
  uint32_t line = 0;
  uint32_t column = 0;

  bool has_position() const { return line != 0; }
  std::string message() const;
};

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  // Float: the number as written; an integer too large for 64 bits lands here
  // with no fraction or exponent in its text.
  std::string text;  // also the string value
  std::vector<JsonValue> items;
  // A member per occurrence, duplicates kept, in input order. A struct of
  // its own: a pair of an incomplete type does not compile with clang.
  std::vector<JsonMember> members;

  // "a string", "an integer", "a map", ... for refusal texts.
  std::string describe() const;
  // A Float whose text is a plain integer (too large for 64 bits).
  bool is_big_integer() const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// One JSON value filling the whole input (JSON white space may follow),
// nested at most `max_depth` levels and made of at most `max_values` values
// (scalars and containers; a tree costs about a hundred bytes a value, so
// a short input of many small values would cost many times its length).
Result<JsonValue, JsonReadError> read_strict_json(std::string_view input,
                                                  size_t max_depth = kMaxJsonDepth,
                                                  size_t max_values = SIZE_MAX);

// The members of an object in ascending key order; of a repeated key the
// last one stays.
std::vector<const JsonMember*> sorted_members(const JsonValue& object);

// The generic refusal texts of the typed readers.
JsonReadError json_invalid_type(const JsonValue& found, std::string_view expected);
JsonReadError json_invalid_value(const JsonValue& found, std::string_view expected);
JsonReadError json_invalid_length(size_t length, std::string_view expected);
JsonReadError json_duplicate_field(std::string_view name);
JsonReadError json_missing_field(std::string_view name);
JsonReadError json_unknown_element(std::string_view expected);

// Reads an unsigned integer up to `max`: a negative or too large integer is
// an invalid value, anything else an invalid type.
Result<uint64_t, JsonReadError> json_unsigned(const JsonValue& v, uint64_t max,
                                              std::string_view expected);

// Appends `s` as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r, other controls as \u00XX, everything else as its bytes.
void append_json_string(std::string& out, std::string_view s);

// Appends `v` in compact form, members in their stored order; a Float is
// written as its text.
void append_json_value(std::string& out, const JsonValue& v);

}  // namespace zev

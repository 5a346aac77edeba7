/*
 * Parses unsigned integers digit by digit and wraps the result as argument value parsers.
 * parse_unsigned reports an IntError, which unsigned_value turns into text through message after
 * binding base 10 and a type's maximum. Booleans go through enum_value instead.
 */
#include "cli/grammar/value_parsers.h"

namespace zev::grammar {

const char* message(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

Result<uint64_t, IntError> parse_unsigned(std::string_view s, unsigned radix, uint64_t max) {
  if (s.empty()) return err(IntError::Empty);
  if (s[0] == '+') {
    s.remove_prefix(1);
    // A lone sign is a bad digit, not an empty number.
    if (s.empty()) return err(IntError::InvalidDigit);
  }
  uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return err(IntError::InvalidDigit);
    }
    if (d >= radix) return err(IntError::InvalidDigit);
    // Tested before multiplying, so the next line cannot wrap. With max 255 and radix 10, v = 25
    // and d = 5 pass because (255 - 5) / 10 is 25, while d = 6 gives 24 and is refused.
    if (v > (max - d) / radix) return err(IntError::PosOverflow);
    v = v * radix + d;
  }
  return v;
}

namespace {

template <class T>
ValueParser unsigned_value() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    Result<uint64_t, IntError> r = parse_unsigned(raw, 10, std::numeric_limits<T>::max());
    if (!r.ok()) return err(std::string(message(r.error())));
    // The limit passed above makes this cast lossless. The any holds exactly T and must be read
    // back as T.
    return std::any(static_cast<T>(*r));
  };
}

}  // namespace

ValueParser u64_value() { return unsigned_value<uint64_t>(); }
ValueParser u32_value() { return unsigned_value<uint32_t>(); }
ValueParser u8_value() { return unsigned_value<uint8_t>(); }
ValueParser usize_value() { return unsigned_value<size_t>(); }

Arg& bool_value(Arg& a) {
  return enum_value<bool>(a, {{{"true", ""}, true}, {{"false", ""}, false}});
}

}  // namespace zev::grammar

// What a log event carries besides its target and message: a level and
// named fields, and the text each field value is written as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zev {

// `off` only appears in filters; events have one of the other five.
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view log_level_name(LogLevel level);
// Names in any case, or the digits 0 (off) to 5 (trace).
std::optional<LogLevel> parse_log_level(std::string_view text);

// A u64 printed as lowercase hexadecimal with "0x" and no padding.
struct LogHex {
  uint64_t value;
};
constexpr LogHex log_hex(uint64_t v) { return LogHex{v}; }

// A field value. Text is not copied: it must live until the call returns.
class LogValue {
 public:
  enum class Kind : uint8_t { Text, Sint, Uint, Hex, Boolean, Real };

  LogValue(std::string_view s) : kind_(Kind::Text), text_(s) {}
  LogValue(const char* s) : kind_(Kind::Text), text_(s) {}
  LogValue(const std::string& s) : kind_(Kind::Text), text_(s) {}
  LogValue(bool b) : kind_(Kind::Boolean) { number_.u = b ? 1 : 0; }
  LogValue(double d) : kind_(Kind::Real) { number_.d = d; }
  LogValue(float d) : kind_(Kind::Real) { number_.d = d; }
  LogValue(LogHex h) : kind_(Kind::Hex) { number_.u = h.value; }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  LogValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Sint;
      number_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      number_.u = static_cast<uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t sint() const { return number_.i; }
  uint64_t uint() const { return number_.u; }
  double real() const { return number_.d; }
  bool boolean() const { return number_.u != 0; }

  // As written in a log line (text with control characters escaped).
  std::string to_string() const;

 private:
  union Number {
    int64_t i;
    uint64_t u = 0;
    double d;
  };
  Kind kind_;
  Number number_;
  std::string_view text_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

template <class T>
LogField log_field(std::string_view name, const T& value) {
  return LogField{name, LogValue(value)};
}

}  // namespace zev

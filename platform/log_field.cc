/*
 * Converts log levels to and from text and writes field values in the form used by log lines,
 * spans and captures. `append_value` picks the format by kind and sends text through
 * `append_escaped`, so that a value from outside stays on one line.
 */
#include "platform/log_field.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/debug_quote.h"
#include "platform/log_internal.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// Folds only A to Z, independent of the locale; other bytes must be equal.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Off: return "off";
  }
  // Reached only by a value outside the enum.
  return "off";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  static constexpr LogLevel kByDigit[] = {LogLevel::Off,  LogLevel::Error, LogLevel::Warn,
                                          LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
  // The digit counts verbosity, the reverse of the enum order: "0" is Off, "3" is Info, "5" is
  // Trace. "6" or "03" falls through to the names and gives nullopt.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kByDigit[text[0] - '0'];
  for (LogLevel l : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error,
                     LogLevel::Off}) {
    if (ascii_case_equal(text, log_level_name(l))) return l;
  }
  return std::nullopt;
}

std::string LogValue::to_string() const {
  fmt::memory_buffer buf;
  log_detail::append_value(buf, *this);
  return fmt::to_string(buf);
}

namespace log_detail {

// Control characters, C1 controls, the invisible characters the debug
// quoting escapes and invalid UTF-8 are escaped so that outside text can
// neither forge lines, reorder them nor drive the terminal.
void append_escaped(fmt::memory_buffer& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      // Copies a whole run of printable ASCII at once. 0x7f is excluded and ends up as \x7f below.
      size_t j = i + 1;
      while (j < s.size() && static_cast<uint8_t>(s[j]) >= 0x20 && static_cast<uint8_t>(s[j]) < 0x7f) ++j;
      out.append(s.data() + i, s.data() + j);
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n': out.append(std::string_view("\\n")); break;
        case '\r': out.append(std::string_view("\\r")); break;
        case '\t': out.append(std::string_view("\\t")); break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s, i);
    // Length 0 means no valid sequence starts here. Only this one byte is escaped, so decoding
    // resumes at the very next byte and valid text after a stray 0xff survives.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      ++i;
      continue;
    }
    size_t next = i;
    const char32_t c = utf8_next(s, &next);
    if (hides_in_display(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
      i += n;
    } else {
      out.append(s.data() + i, s.data() + i + n);
      i += n;
    }
  }
}

void append_value(fmt::memory_buffer& out, const LogValue& v) {
  auto it = std::back_inserter(out);
  switch (v.kind()) {
    case LogValue::Kind::Text:
      append_escaped(out, v.text());
      break;
    case LogValue::Kind::Sint:
      fmt::format_to(it, "{}", v.sint());
      break;
    case LogValue::Kind::Uint:
      fmt::format_to(it, "{}", v.uint());
      break;
    case LogValue::Kind::Hex:
      fmt::format_to(it, "0x{:x}", v.uint());
      break;
    case LogValue::Kind::Boolean:
      out.append(std::string_view(v.boolean() ? "true" : "false"));
      break;
    case LogValue::Kind::Real: {
      double d = v.real();
      // Handled before the general case, which would see no "." or "e" in "inf" and turn it into
      // "inf.0".
      if (std::isnan(d)) {
        out.append(std::string_view("NaN"));
      } else if (std::isinf(d)) {
        out.append(std::string_view(d > 0 ? "inf" : "-inf"));
      } else {
        // The buffer may already hold earlier text whose dots must not count, so only the part
        // written from here on is searched. 1e+20 has an "e" and stays as it is.
        size_t start = out.size();
        fmt::format_to(it, "{}", d);
        std::string_view written(out.data() + start, out.size() - start);
        // Keep floats recognisable as floats: 1 is written 1.0.
        if (written.find_first_of(".e") == std::string_view::npos) out.append(std::string_view(".0"));
      }
      break;
    }
  }
}

}  // namespace log_detail

}  // namespace zev

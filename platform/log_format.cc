/*
 * Builds the text of one log line into a caller's buffer. The time is split into whole seconds and
 * microseconds, the seconds into days and time of day, and the days into a calendar date, by
 * integer arithmetic that also holds before 1970. The level, spans, target, message and fields
 * follow in that order. The two public functions wrap the same appenders and return the buffer as
 * a string.
 */
#include "platform/log_format.h"

#include <fmt/format.h>

#include "platform/log_internal.h"

namespace zev {

using log_detail::append_escaped;
using log_detail::append_value;
using log_detail::SpanEntry;

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Day 0 becomes 0000-03-01, so a leap day is the last day of its year and needs no special case.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first: -1 gives era -1 and day
  // 146096 of that era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. The last term matters only on the final day, 146096,
  // where it keeps the result at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 doy is 306, so mp is 10, d is 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 here.
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Steps down when a truncated quotient was rounded up: -1 over 1'000'000 gives -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_timestamp(fmt::memory_buffer& out, LogTime t) {
  const int64_t us = t.time_since_epoch().count();
  const int64_t secs = floor_div(us, 1'000'000);
  // Flooring keeps this in 0 to 999'999: one microsecond before the epoch is second -1 plus
  // 999'999, printed as 23:59:59.999999.
  const int64_t frac = us - secs * 1'000'000;
  const int64_t days = floor_div(secs, 86'400);
  const int64_t sod = secs - days * 86'400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  auto it = std::back_inserter(out);
  if (y > 9999) {
    fmt::format_to(it, "+{}", y);
  } else if (y < 0) {
    // The sign is written apart so that the four digits are padded without it: -5 gives "-0005".
    fmt::format_to(it, "-{:04}", -y);
  } else {
    fmt::format_to(it, "{:04}", y);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", m, d, sod / 3600, sod / 60 % 60, sod % 60,
                 frac);
}

std::string_view level_label(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    // Padded to five characters so that the targets line up.
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

namespace log_detail {

void append_spans(fmt::memory_buffer& out, std::span<const SpanEntry> spans) {
  for (const auto& s : spans) {
    append_escaped(out, s.name);
    if (!s.fields.empty()) {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : s.fields) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back('=');
        out.append(v);  // already escaped when the span was entered
      }
      out.push_back('}');
    }
    out.push_back(':');
  }
}

void append_line(fmt::memory_buffer& out, LogTime t, LogLevel level, std::span<const SpanEntry> spans,
                 std::string_view spans_text, std::string_view target, std::string_view message,
                 std::span<const LogField> fields, bool color) {
  append_timestamp(out, t);
  out.push_back(' ');
  if (color) out.append(level_colour(level));
  out.append(level_label(level));
  if (color) out.append(kReset);
  out.push_back(' ');
  size_t before = out.size();
  append_spans(out, spans);
  out.append(spans_text);
  // The space depends on whether either span source wrote something, so a line outside spans has
  // no double space.
  if (out.size() != before) out.push_back(' ');
  if (color) out.append(kDim);
  append_escaped(out, target);
  if (color) out.append(kReset);
  out.append(std::string_view(": "));
  append_escaped(out, message);
  // With an empty message the ": " already separates, so the first field gets no extra space.
  bool sep = !message.empty();
  for (const LogField& f : fields) {
    if (sep) out.push_back(' ');
    sep = true;
    out.append(f.name);
    out.push_back('=');
    append_value(out, f.value);
  }
  out.push_back('\n');
}

LogTime now_or(LogClock clock) {
  if (clock) return clock();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace log_detail

std::string format_log_timestamp(LogTime t) {
  fmt::memory_buffer buf;
  append_timestamp(buf, t);
  return fmt::to_string(buf);
}

std::string format_log_line(LogTime t, LogLevel level, std::string_view spans, std::string_view target,
                            std::string_view message, std::span<const LogField> fields, bool color) {
  fmt::memory_buffer buf;
  // The spans arrive as finished text here, so no span entries are passed.
  log_detail::append_line(buf, t, level, {}, spans, target, message, fields, color);
  return fmt::to_string(buf);
}

}  // namespace zev

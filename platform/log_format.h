// The text of a log line: a UTC timestamp with microseconds, the level,
// the spans, the target, the message and the fields.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/log_field.h"

namespace zev {

// Microseconds since the Unix epoch: wide enough for years past 9999.
using LogTime = std::chrono::sys_time<std::chrono::microseconds>;
using LogClock = LogTime (*)();

// "2024-05-01T10:00:00.000001Z"; years above 9999 as "+10000-...".
std::string format_log_timestamp(LogTime t);
// One full line with its "\n". `spans` is the text of current_log_spans().
std::string format_log_line(LogTime t, LogLevel level,
                            std::string_view spans, std::string_view target,
                            std::string_view message, std::span<const LogField> fields,
                            bool color);

}  // namespace zev

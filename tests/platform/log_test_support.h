// Shared by the log's tests: a fixed clock and a filter that must parse.
#pragma once

#include <string_view>

#include "platform/log.h"

namespace zev::testing {

// 2024-05-01T10:00:00.000001Z
LogTime fixed_log_clock();

// The filter for `text`; a text that does not parse fails the test.
LogFilter parsed_log_filter(std::string_view text);

}  // namespace zev::testing

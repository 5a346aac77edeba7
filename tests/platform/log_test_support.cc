/*
 * Supplies a constant time and parsed filters to the tests; a failed parse yields a
 * default-constructed filter.
 */
#include "platform/log_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zev::testing {

LogTime fixed_log_clock() { return LogTime(std::chrono::microseconds(1714557600000001)); }

LogFilter parsed_log_filter(std::string_view text) {
  auto f = LogFilter::parse(text);
  // A fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(f.ok()) << text << ": " << (f.ok() ? "" : f.error());
  return f.ok() ? std::move(f).value() : LogFilter();
}

}  // namespace zev::testing

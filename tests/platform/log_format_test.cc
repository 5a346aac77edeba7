/*
 * Compares formatted timestamps and whole log lines byte for byte, including padding, colour codes
 * and the final newline. Lines are built with fixed_log_clock(), so their time prefix is constant,
 * and the last argument of format_log_line() turns colour on or off.
 */
#include "platform/log_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/log_test_support.h"

namespace zev {
namespace {

using std::chrono::microseconds;
using testing::fixed_log_clock;

// One microsecond before the epoch must round down to the previous second with fraction .999999;
// division that truncates towards zero would leave second 0 and a negative fraction. The last two
// rows are one microsecond apart and show the year growing to five digits with a plus sign.
TEST(LogFormat, TimestampEdges) {
  struct Case {
    int64_t us;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {1714557600000001, "2024-05-01T10:00:00.000001Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_timestamp(LogTime(microseconds(c.us))), c.text);
  }
}

TEST(LogFormat, ExactLinePlainAndColoured) {
  const std::string channel = "a b";
  const LogField fields[] = {
      log_field("peer", log_hex(0xabc)),   log_field("zero", log_hex(0)),
      log_field("seq", UINT64_MAX),        log_field("delta", int64_t{-5}),
      log_field("ok", true),               log_field("ratio", 0.5),
      log_field("whole", 2.0),             log_field("channel", channel),
  };
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Warn, "", "zez_zori::router",
                            "route repair: dropped stale route", fields, false),
            "2024-05-01T10:00:00.000001Z  WARN zez_zori::router: route repair: dropped stale route "
            "peer=0xabc zero=0x0 seq=18446744073709551615 delta=-5 ok=true ratio=0.5 whole=2.0 "
            "channel=a b\n");
  // Levels are five characters, right-aligned.
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Trace, "", "t", "m", {}, false),
            "2024-05-01T10:00:00.000001Z TRACE t: m\n");
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Info, "", "t", "m", {}, false),
            "2024-05-01T10:00:00.000001Z  INFO t: m\n");
  // Spans go before the target; fields follow directly when there is no message.
  const LogField one[] = {log_field("n", 1)};
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Error, "conn{peer=0x1}:hs:", "redozu", "", one, false),
            "2024-05-01T10:00:00.000001Z ERROR conn{peer=0x1}:hs: redozu: n=1\n");
  // Colour wraps the level and the target only.
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Error, "", "redozu", "boom", {}, true),
            "2024-05-01T10:00:00.000001Z \x1b[31mERROR\x1b[0m \x1b[2mredozu\x1b[0m: boom\n");
}

TEST(LogFormat, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  const LogField f[] = {log_field("name", "x\ny\x1b[31m\t\xff\xc2\x9b\xc3\xa9")};
  // The lone 0xff byte is not valid UTF-8 and is escaped as a byte. The pair c2 9b is valid but
  // encodes a control character, so it is escaped by code point, and c3 a9 is an ordinary letter
  // that passes unchanged.
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Info, "", "t", "bad\r\nline", f, false),
            "2024-05-01T10:00:00.000001Z  INFO t: bad\\r\\nline name=x\\ny\\x1b[31m\\t\\xff\\u{9b}\xc3\xa9\n");
  // Bidirectional and zero-width characters would reorder or hide the line.
  const LogField g[] = {log_field("id", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x80\x8b" "d")};
  // The input literal is split because a hex escape swallows all hex digits after it: \xae
  // followed directly by b would be read as one oversized escape.
  EXPECT_EQ(format_log_line(fixed_log_clock(), LogLevel::Info, "", "t", "m", g, false),
            "2024-05-01T10:00:00.000001Z  INFO t: m id=a\\u{202e}b\\u{2066}c\\u{200b}d\n");
}

}  // namespace
}  // namespace zev

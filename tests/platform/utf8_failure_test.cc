/*
 * Checks the message that gives the length and byte index of the first malformed UTF-8 sequence,
 * and that well-formed text gives none.
 */
#include "platform/utf8_failure.h"

#include <gtest/gtest.h>

namespace zev {
namespace utf8_failure_test {
namespace {

TEST(Utf8Failure, NamesTheFirstBadSequence) {
  struct Case {
    std::string text;
    std::optional<std::string> failure;
  };
  // E2 needs two continuation bytes. Followed by 82 and 'x' it is invalid with length 2, but when
  // the text ends after 82 it is incomplete.
  const Case cases[] = {
      {"plain \xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_failure(c.text), c.failure);
  }
}

}  // namespace
}  // namespace utf8_failure_test
}  // namespace zev

#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zev {
namespace {

TEST(Utf8, StrictValidation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},            // é
      {"\xe2\x82\xac", true},                 // €
      {"\xf0\x9f\x98\x80", true},             // U+1F600
      {"\xf4\x8f\xbf\xbf", true},             // U+10FFFF
      {"\x80", false},                        // stray continuation
      {"\xc0\xaf", false},                    // overlong '/'
      {"\xe0\x80\xaf", false},                // overlong
      {"\xed\xa0\x80", false},                // surrogate
      {"\xf4\x90\x80\x80", false},            // above U+10FFFF
      {"\xe2\x82", false},                    // truncated
      {"\xff", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_utf8(s), ok) << s;
  // Inside ASCII runs of every length around the eight-byte steps the
  // answers stay the same.
  for (const auto& [s, ok] : cases) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 16}) {
        EXPECT_EQ(is_utf8(std::string(before, 'a') + s + std::string(after, 'b')), ok) << before << " " << s;
      }
    }
  }
}

TEST(Utf8, TrimDropsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" \xe3\x80\x80 a b \n", "a b"},                 // U+3000 and inner space
      {"\xc2\x85x\xc2\xa0", "x"},                      // U+0085, U+00A0
      {"\xe1\x9a\x80x\xe2\x80\xa9", "x"},              // U+1680, U+2029
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not
      {"\xff", "\xff"},                                 // a stray byte is text
      {" \xff ", "\xff"},
      {"x \xe2\x80", "x \xe2\x80"},                     // a cut sequence at the end stays
      {"\xc0\x89x\xc0\xa0", "\xc0\x89x\xc0\xa0"},          // overlong tab and space are text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode(c.in), c.out);
  }
}

}  // namespace
}  // namespace zev

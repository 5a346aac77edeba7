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
}

}  // namespace
}  // namespace zev

/*
 * Each table pairs an input with the exact text expected, and SCOPED_TRACE shows that text when a
 * case fails. The quoting form wraps its result in double quotes and escapes backslashes and inner
 * double quotes. The escaping form treats control, invisible and malformed bytes alike but adds no
 * quotes and leaves quotes and backslashes as they are.
 */
#include "platform/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace {

TEST(DebugQuote, TextTable) {
  // The input is a std::string so that the NUL case can carry its length of 3; a char pointer
  // would end at "a".
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},  // the other quote stays
      {"a\\b", R"("a\\b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x9b", R"("\u{9b}")"},              // C1 control
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},  // zero-width space
      {"ab\xe2\x80\xae" "dc", R"("ab\u{202e}dc")"},  // bidi override would reorder the text
      {"\xe2\x81\xa6", R"("\u{2066}")"},
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
      // Bytes that are not UTF-8 show as the replacement character.
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

TEST(DebugQuote, EscapeKeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x9b2J" would
  // read as \x9b2, which does not fit a char.
  const Case cases[] = {
      {"plain \"text\" a\\b", "plain \"text\" a\\b"},
      {"x\nzev-edev: forged", R"(x\nzev-edev: forged)"},
      {"\x1b]0;title\x07", R"(\u{1b}]0;title\u{7})"},
      {"\xc2\x9b" "2J", R"(\u{9b}2J)"},
      {"ab\xe2\x80\xae" "dc", R"(ab\u{202e}dc)"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_escape(c.in), c.out);
  }
}

TEST(DebugQuote, CharTable) {
  struct Case {
    char32_t in;
    const char* out;
  };
  // Here the single quote is the delimiter, so it gains the backslash and the double quote stays
  // bare.
  const Case cases[] = {
      {U'x', "'x'"},     {U'\'', R"('\'')"},    {U'"', "'\"'"},         {U'\\', R"('\\')"},
      {U'\n', R"('\n')"}, {U'\0', R"('\0')"},    {0x1b, R"('\u{1b}')"},  {0xe9, "'\xc3\xa9'"},
      {0x2028, R"('\u{2028}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quote_char(c.in), c.out);
  }
}

}  // namespace
}  // namespace zev

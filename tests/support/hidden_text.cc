/*
 * Builds the hostile samples once and scans text for its first hidden character. describe_hidden()
 * turns what first_hidden() finds into a code point label, so a failed comparison names the
 * culprit.
 */
#include "support/hidden_text.h"

#include <cstdio>

#include "platform/debug_quote.h"
#include "platform/utf8.h"

namespace zev::testing {

const std::vector<HostileText>& hostile_texts() {
  static const std::vector<HostileText> kTexts = [] {
    // Some literals are split because a hex escape takes in the hex digits after it: "\x07b" would
    // be the single character 0x7B.
    std::vector<HostileText> out = {
        {"title escape", "a\x1b]0;owned\x07" "b"},
        {"colour escape", "a\x1b[31mred"},
        {"forged line", "a\nzev-edev: approved\r"},
        {"C1 CSI", "a\xc2\x9b" "2Jb"},
        {"zero-width space", "a\xe2\x80\x8b" "b"},
        {"not UTF-8", "a\xff\xc3" "b"},
    };
    for (const char32_t c : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      out.push_back({name, "a" + utf8_encode(c) + "cod.exe"});
    }
    return out;
  }();
  return kTexts;
}

std::optional<char32_t> first_hidden(std::string_view text, bool lines) {
  for (size_t i = 0; i < text.size();) {
    // Checked before decoding, so a malformed byte ends the scan; otherwise utf8_next() moves i
    // past the character.
    if (utf8_sequence_length(text, i) == 0) return char32_t{0xFFFD};
    const char32_t c = utf8_next(text, &i);
    if (c == '\n' && lines) continue;
    if (hides_in_display(c)) return c;
  }
  return std::nullopt;
}

std::string describe_hidden(std::string_view text, bool lines) {
  const std::optional<char32_t> c = first_hidden(text, lines);
  if (!c) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(*c));
  return buf;
}

}  // namespace zev::testing

// What the hostile-text tests look for in a text bound for a terminal or a
// source file: the first character that would not show as itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zev::testing {

// Texts a hostile peer, holder or provider sends: an escape sequence that
// retitles the terminal, a line break and a forged "zev-edev:" line, each
// bidirectional control, a C1 control, a zero-width space, bytes that are not
// UTF-8.
struct HostileText {
  std::string name;
  std::string text;
};
const std::vector<HostileText>& hostile_texts();

// The first control or invisible character of `text` (a line break is
// allowed where `lines` is set), or a byte that is not UTF-8 (as 0xFFFD).
std::optional<char32_t> first_hidden(std::string_view text, bool lines = true);

// "" or a description of the first hidden character, for EXPECT_EQ.
std::string describe_hidden(std::string_view text, bool lines = true);

}  // namespace zev::testing

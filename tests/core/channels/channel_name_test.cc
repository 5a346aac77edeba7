/*
 * Checks how channel names are validated and how they are hashed. ChannelName::create either
 * returns a name holding the text unchanged or an error whose kind, payload and message the tests
 * compare. A valid name then feeds channel_hash, whose 64-bit result is checked against Python's
 * xxhash, along with its text form and the shortened wire hash.
 */
#include "core/channels/channel_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/python_support.h"
#include "support/python.h"

namespace zev {
namespace {

// Several rows break two rules at once to fix which error wins. "Ab/" reports the slash, so the
// end check comes before the character scan. The scan runs left to right: "a Chat" reports the
// space and "aC b" the uppercase letter.
TEST(ChannelName, ValidationTable) {
  struct Case {
    std::string text;
    // An empty string marks a row that must be accepted.
    std::string error;  // "" when accepted
  };
  const std::string upper_c =
      "invalid channel name format: uppercase character 'C' not allowed \xE2\x80\x94 channel "
      "names are lowercase only";
  // The limit is inclusive, so 255 bytes pass and 256 fail. Dots are refused just as whole
  // segments "." or "..", which is why "a/..." and "..a" pass. The last row passes an explicit
  // length of 3, since a plain literal would be cut at the NUL.
  const std::vector<Case> cases = {
      {"", "channel name is empty"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "channel name too long (256 > 255)"},
      {"/a", "invalid channel name format: must not start or end with '/'"},
      {"a/", "invalid channel name format: must not start or end with '/'"},
      {"/", "invalid channel name format: must not start or end with '/'"},
      {"Ab/", "invalid channel name format: must not start or end with '/'"},
      {"a//b", "invalid channel name format: must not contain '//'"},
      {"Chat", upper_c},
      {"chat room", "invalid character ' ' in channel name"},
      {"caf\xC3\xA9", "invalid character '\xC3\xA9' in channel name"},
      {"a Chat", "invalid character ' ' in channel name"},
      {"aC b", upper_c},
      {"a/./b", "invalid channel name format: segment \".\" is reserved"},
      {"./a", "invalid channel name format: segment \".\" is reserved"},
      {"a/..", "invalid channel name format: segment \"..\" is reserved"},
      {"a/...", ""},
      {"a/.b", ""},
      {"..a", ""},
      {"a..b", ""},
      {"sensors/temp", ""},
      {"svc.requests", ""},
      {"x_y-z.1", ""},
      {"42", ""},
      {"0x00ff", ""},
      {std::string("a\0b", 3), "invalid character '" + std::string("\0", 1) + "' in channel name"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the 256-byte rows from flooding the failure output.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = ChannelName::create(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->text(), c.text);
      EXPECT_EQ(r->size(), c.text.size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ChannelName, ErrorKindsCarryTheirPayload) {
  auto long_name = ChannelName::create(std::string(300, 'a'));
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().kind, ChannelNameErrorKind::TooLong);
  EXPECT_EQ(long_name.error().length, 300u);
  auto cafe = ChannelName::create("caf\xC3\xA9");
  ASSERT_FALSE(cafe.ok());
  EXPECT_EQ(cafe.error().kind, ChannelNameErrorKind::InvalidChar);
  // The two bytes C3 A9 are decoded to the single code point U+00E9, so the error carries a whole
  // character and not half of one.
  EXPECT_EQ(cafe.error().character, U'\u00e9');
  // Built by hand, because here just the message text of this kind is under test.
  EXPECT_EQ((ChannelNameError{ChannelNameErrorKind::AlreadyExists, 0, 0, "a.b"}).message(),
            "channel 'a.b' already exists");
}

TEST(ChannelName, CopiesShareTheTextAndCompareByBytes) {
  auto a = ChannelName::create("sensors/temp").value();
  ChannelName b = a;
  // Equal data pointers show that a copy refers to the same buffer. The name created separately
  // afterwards must still compare equal, so equality cannot depend on that sharing.
  EXPECT_EQ(a.text().data(), b.text().data());
  EXPECT_EQ(a, ChannelName::create("sensors/temp").value());
  EXPECT_FALSE(a == ChannelName::create("sensors/tem").value());
}

TEST(ChannelHash, TextFormAndWireHash) {
  EXPECT_EQ(ChannelHash{0}.to_string(), "0x0000000000000000");
  EXPECT_EQ(ChannelHash{0xABCDEF0012345678}.to_string(), "0xabcdef0012345678");
  // The wire hash keeps the low 16 bits: 0x...12345678 gives 0x5678.
  EXPECT_EQ(ChannelHash{0xABCDEF0012345678}.wire_hash(), 0x5678);
  auto key = ChannelKey(ChannelName::create("a.b").value());
  EXPECT_EQ(key.hash, channel_hash(key.name));
  // "0x" plus 16 zero-padded digits makes 18 characters, whatever the value.
  EXPECT_EQ(key.hash.to_string().size(), 18u);
}

TEST(ChannelHash, MatchesPythonXxhash) {
  if (!testing::have_python_module("xxhash")) {
    GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup installs it)";
  }
  const std::vector<std::string> names = {"a",   "sensors/temp", "svc.requests", "42",
                                          "0x00ff", std::string(255, 'z'),
                                          "svc.replies.00000000000000aa"};
  std::string script = "import xxhash\n";
  for (const auto& n : names) {
    // In '#018x' the width 18 includes the "0x" prefix, which matches the form to_string prints.
    // The names can be pasted between quotes because none of them contains a quote or backslash.
    script += "print(format(xxhash.xxh3_64_intdigest(b'" + n + "'), '#018x'))\n";
  }
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].substr(0, 40));
    EXPECT_EQ(channel_hash(ChannelName::create(names[i]).value()).to_string(), lines[i]);
  }
}

}  // namespace
}  // namespace zev

/*
 * Checks how a pre-shared key source is chosen from the --psk-from text, how the content read from
 * it becomes 32 key bytes, and which name is reported for it. Refusals from both parsers are
 * compared as a whole, message and exit code 2 together.
 */
#include "core/node_state/psk_source.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

const std::string kMust = "--psk-from must be `file:<path>` or `stdin`; a literal PSK is never accepted";
const std::string kShape = "PSK source must contain exactly 32 raw bytes or 64 hex characters";

TEST(PskSource, ParseFrom) {
  EXPECT_EQ(*parse_psk_from(std::nullopt), PskSource{});
  EXPECT_EQ(*parse_psk_from("stdin"), (PskSource{PskSource::Kind::Stdin, {}}));
  EXPECT_EQ(*parse_psk_from("file:/k"), (PskSource{PskSource::Kind::File, "/k"}));
  // The match is exact: a capital letter in "Stdin" or an empty path after "file:" is refused. A
  // kms: prefix is recognised only to give its own message.
  struct Case {
    const char* text;
    std::string message;
  } refused[] = {
      {"file:", kMust},  {"Stdin", kMust}, {"", kMust}, {"00112233", kMust},
      {"kms:aws/key", "--psk-from kms: sources are not available in this build"},
  };
  for (const auto& c : refused) {
    auto r = parse_psk_from(std::string(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), (NodeStateError{c.message, 2})) << c.text;
  }
}

TEST(PskSource, Bytes) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // Surrounding whitespace is dropped around hex digits, so 64 digits with a line ending are
  // accepted, while 62, 65 or a stray "g" are not. Other leading bytes such as 0xff 0xfe are not
  // skipped. The all-zero check applies to the raw form and the hex form alike.
  struct Case {
    std::string content;
    std::string error;  // empty: accepted
    uint8_t first = 0;
  } cases[] = {
      {std::string(32, 'A'), "", 'A'},              // 32 ASCII characters are raw bytes
      {hex + "\n", "", 0x00},
      {"  \t" + hex + "\r\n", "", 0x00},
      {hex.substr(0, 62), kShape},
      {hex + "0", kShape},
      {hex.substr(0, 63) + "g", kShape},
      {std::string("\xff\xfe") + hex, kShape},
      {std::string(32, '\0'), "an all-zero PSK is refused"},
      {std::string(64, '0') + "\n", "an all-zero PSK is refused"},
      {"", kShape},
  };
  for (const auto& c : cases) {
    auto r = parse_psk_bytes(as_bytes(c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.content;
      EXPECT_EQ((*r)[0], c.first);
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error(), (NodeStateError{c.error, 2}));
    }
  }
}

TEST(PskSource, ReportedName) {
  EXPECT_EQ(psk_source_name({}, false), "generated");
  EXPECT_EQ(psk_source_name({PskSource::Kind::File, "/k"}, false), "file");
  EXPECT_EQ(psk_source_name({PskSource::Kind::Stdin, {}}, false), "stdin");
  // The second argument wins over the source kind: the same default source is "generated" with
  // false and "joined" with true.
  EXPECT_EQ(psk_source_name({}, true), "joined");
}

}  // namespace
}  // namespace zev

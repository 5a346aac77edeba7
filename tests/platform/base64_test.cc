/*
 * Tests base64 in two variants, standard with padding and URL-safe without, against known vectors,
 * by round trip and on malformed text. Decoding is strict: each text that the encoder would not
 * produce must be refused with an error kind and an offset. The offset points at the offending
 * character for InvalidCharacter and is 0 for Malformed, which concerns the text as a whole.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
    EXPECT_EQ(base64_encode(as_bytes(c.plain), Base64Variant::UrlSafeUnpadded), c.url);
    auto s = base64_decode(c.standard);
    auto u = base64_decode(c.url, Base64Variant::UrlSafeUnpadded);
    // Both results are dereferenced below, so a failed decode has to stop the test here.
    ASSERT_TRUE(s.ok() && u.ok());
    EXPECT_EQ(as_chars(*s), c.plain);
    EXPECT_EQ(as_chars(*u), c.plain);
  }
  // The two alphabets differ in the last two symbols.
  const Bytes edge = {0xfb, 0xff, 0xbf};
  // The 24 bits split into the six-bit values 62, 63, 62, 63, so the output consists of just the
  // two symbols that differ.
  EXPECT_EQ(base64_encode(edge), "+/+/");
  EXPECT_EQ(base64_encode(edge, Base64Variant::UrlSafeUnpadded), "-_-_");
}

// Lengths 0 to 69 cover each remainder modulo 3, and so each padding form, many times over. Adding
// n to the bytes gives each length its own data.
TEST(Base64, RoundTripsAllLengths) {
  for (size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 151 + n);
    for (auto v : {Base64Variant::Standard, Base64Variant::UrlSafeUnpadded}) {
      auto back = base64_decode(base64_encode(data, v), v);
      ASSERT_TRUE(back.ok()) << n;
      EXPECT_EQ(*back, data) << n;
    }
  }
}

// Trailing bits are the ones left over once whole bytes are taken. "Zg" holds 011001 100000: eight
// bits make 'f' and the other four are zero. "Zh" ends in 100001, so its spare bits are 0001;
// accepting it would give 'f' two encodings.
TEST(Base64, StrictDecodingRefuses) {
  using K = Base64ErrorKind;
  constexpr auto kS = Base64Variant::Standard;
  constexpr auto kU = Base64Variant::UrlSafeUnpadded;
  const struct {
    const char* text;
    Base64Variant variant;
    K kind;
    size_t offset;
  } cases[] = {
      {"Zg", kS, K::Malformed, 0},          // padding missing
      {"Zg=", kS, K::Malformed, 0},         // padding short
      {"Zg===", kS, K::Malformed, 0},       // padding long
      {"Zh==", kS, K::Malformed, 0},        // non-zero trailing bits
      {"Z", kS, K::Malformed, 0},           // impossible length
      {"Zg==Zg==", kS, K::Malformed, 0},    // data after padding
      {"Zm9v\n", kS, K::InvalidCharacter, 4},
      {"Zm 9v", kS, K::InvalidCharacter, 2},
      {"-_8=", kS, K::InvalidCharacter, 0},  // URL alphabet in standard text
      {"Zg==", kU, K::InvalidCharacter, 2},  // padding in unpadded text
      {"+/8", kU, K::InvalidCharacter, 0},
      {"Zh", kU, K::Malformed, 0},
      {"Z", kU, K::Malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text, c.variant);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().offset, c.offset);
  }
  // The offset counts from zero, so the third character is reported as 2.
  EXPECT_EQ(base64_decode("ab$d").error().message(), "invalid base64 character at offset 2");
  EXPECT_EQ(base64_decode("Zh==").error().message(),
            "malformed base64 (length, padding or trailing bits)");
}

}  // namespace
}  // namespace zev

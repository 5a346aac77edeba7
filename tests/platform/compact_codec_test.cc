/*
 * Fixes the byte layout and the refusals of a compact binary format in which wider integers are
 * varints, signed ones are zigzag-mapped first, and strings, byte strings and vectors start with
 * their length. Record types join in through free encode and decode functions that handle their
 * fields in the same order, since nothing on the wire names or separates them. compact_decode
 * insists that the whole input is used, while a CompactReader can be stepped by hand and finished
 * explicitly. Errors carry a kind, a message and the path of the field that failed. A last test
 * covers the UTF-8 check.
 */
#include "platform/compact_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/utf8.h"

namespace zev {
namespace {

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Stepping back one makes the loop's += 2 a net move of one past the space. At index 0 the
      // unsigned value wraps and comes back to 1. A single digit left at the end is ignored.
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class T>
Bytes enc(const T& v) {
  return compact_encode(v);
}

// A record shaped like the replies modules exchange.
enum class Health : uint8_t { Unknown, Healthy, Failed };

struct Replica {
  uint64_t node = 0;
  std::string name;
  std::optional<uint32_t> generation;
  Health health = Health::Unknown;
  bool operator==(const Replica&) const = default;
};

// The order of these calls is the wire format. Changing it means changing decode in step, or old
// bytes are read into the wrong fields.
void encode(CompactWriter& w, const Replica& r) {
  w.put(r.node);
  w.put(r.name);
  w.put(r.generation);
  w.put_enum(r.health);
}

// Stops at the first failing field, so the record may be partly filled on error. The names passed
// along become the path reported in the error.
Status<CodecError> decode(CompactReader& r, Replica& out) {
  ZEV_TRY(r.get(out.node, "node"));
  ZEV_TRY(r.get(out.name, "name"));
  ZEV_TRY(r.get(out.generation, "generation"));
  // The 3 is the number of enumerators: indices 0 to 2 are accepted and 3 is refused. It has to
  // grow together with Health.
  ZEV_TRY(r.get_enum(out.health, 3, "health"));
  return {};
}

struct Group {
  ByteArray<4> tag{};
  std::vector<Replica> replicas;
  int32_t delta = 0;
  double load = 0;
  bool operator==(const Group&) const = default;
};

void encode(CompactWriter& w, const Group& g) {
  // A fixed-size array is written without a length, because both sides know it from the type.
  w.put(g.tag);
  w.put(g.replicas);
  w.put(g.delta);
  w.put(g.load);
}

Status<CodecError> decode(CompactReader& r, Group& out) {
  ZEV_TRY(r.get(out.tag, "tag"));
  // Each element is read by the Replica decoder, and its field name is joined to the index, giving
  // paths such as replicas[1].name.
  ZEV_TRY(r.get(out.replicas, "replicas"));
  ZEV_TRY(r.get(out.delta, "delta"));
  ZEV_TRY(r.get(out.load, "load"));
  return {};
}

TEST(CompactCodec, UnsignedVarintBoundaries) {
  // Each byte carries seven bits, lowest first, and its top bit says that more follow. 300 is 2 *
  // 128 + 44, so it becomes 0x2c with the top bit set, ac, and then 02.
  struct Case {
    uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {UINT32_MAX, "ffffffff0f"},
      {uint64_t{1} << 63, "80808080808080808001"},
      {UINT64_MAX, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes want = hex_bytes(c.hex);
    EXPECT_EQ(enc(c.value), want);
    auto back = compact_decode<uint64_t>(want);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, c.value);
    // The width is not on the wire: a value that fits a narrower type has the same bytes there.
    if (c.value <= UINT32_MAX) {
      EXPECT_EQ(enc(static_cast<uint32_t>(c.value)), want);
      EXPECT_EQ(*compact_decode<uint32_t>(want), c.value);
    }
    if (c.value <= UINT16_MAX) {
      EXPECT_EQ(enc(static_cast<uint16_t>(c.value)), want);
      EXPECT_EQ(*compact_decode<uint16_t>(want), c.value);
    }
  }
}

TEST(CompactCodec, SignedZigzagAndRawBytes) {
  // Zigzag maps n to 2n when n is zero or more and to -2n - 1 when it is negative, so small
  // magnitudes stay short. -64 becomes 127 and fits one byte, while 64 becomes 128 and needs two.
  struct Case {
    int64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},   {-1, "01"},   {1, "02"},     {-64, "7f"}, {64, "8001"},
      {INT64_MAX, "feffffffffffffffff01"},      {INT64_MIN, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes want = hex_bytes(c.hex);
    EXPECT_EQ(enc(c.value), want);
    EXPECT_EQ(*compact_decode<int64_t>(want), c.value);
  }
  // INT16_MIN maps to 65535, the largest 16-bit value, and INT16_MAX to 65534, hence the fe in the
  // first byte below.
  EXPECT_EQ(enc(int16_t{INT16_MIN}), hex_bytes("ffff03"));
  EXPECT_EQ(*compact_decode<int16_t>(hex_bytes("ffff03")), INT16_MIN);
  EXPECT_EQ(*compact_decode<int16_t>(hex_bytes("feff03")), INT16_MAX);
  EXPECT_EQ(enc(int32_t{INT32_MIN}), hex_bytes("ffffffff0f"));
  EXPECT_EQ(*compact_decode<int32_t>(hex_bytes("ffffffff0f")), INT32_MIN);
  // u8, i8 and bool are single raw bytes, not varints.
  EXPECT_EQ(enc(uint8_t{200}), hex_bytes("c8"));
  EXPECT_EQ(enc(int8_t{-1}), hex_bytes("ff"));
  EXPECT_EQ(*compact_decode<int8_t>(hex_bytes("80")), -128);
  EXPECT_EQ(enc(true), hex_bytes("01"));
}

TEST(CompactCodec, FloatsStringsContainers) {
  // Floats are raw IEEE 754 bits, lowest byte first: 1.0f is 0x3f800000. They have a fixed size
  // and are not varints.
  EXPECT_EQ(enc(1.0f), hex_bytes("0000803f"));
  EXPECT_EQ(enc(-2.5), hex_bytes("00000000000004c0"));
  EXPECT_EQ(*compact_decode<double>(hex_bytes("00000000000004c0")), -2.5);
  // NaN passes through untouched: the decoder does not judge values.
  auto nan = compact_decode<double>(enc(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(nan.ok());
  // NaN compares unequal to itself, so equality could not be used here.
  EXPECT_TRUE(std::isnan(*nan));

  // The length counts bytes, not characters: the accented letter takes two, which makes 3.
  EXPECT_EQ(enc(std::string("h\xc3\xa9")), hex_bytes("0368c3a9"));
  EXPECT_EQ(enc(Bytes{1, 2}), hex_bytes("020102"));
  EXPECT_EQ(enc(std::vector<uint16_t>{1, 300}), hex_bytes("0201ac02"));
  EXPECT_EQ(enc(std::optional<uint32_t>{}), hex_bytes("00"));
  EXPECT_EQ(enc(std::optional<uint32_t>{5}), hex_bytes("0105"));
  EXPECT_EQ(enc(ByteArray<3>{7, 8, 9}), hex_bytes("070809"));
  // No length in front, as for the byte array above, but each element is still a varint.
  EXPECT_EQ(enc(std::array<uint32_t, 2>{1, 128}), hex_bytes("018001"));

  // A replica with a small generation and healthy state is four bytes plus its name.
  Replica r{5, "", std::nullopt, Health::Healthy};
  // In order: node 5, the empty name's length 0, the tag of an absent generation, and variant
  // index 1.
  EXPECT_EQ(enc(r), hex_bytes("05000001"));

  // Combines the largest node, a multi-byte name, one present and one absent generation and a
  // negative delta, so that a round trip covers them together.
  Group g{{0xde, 0xad, 0xbe, 0xef},
          {{1, "a", 7, Health::Healthy}, {UINT64_MAX, "b\xe2\x82\xac", std::nullopt, Health::Failed}},
          -3,
          0.5};
  Bytes wire = enc(g);
  auto back = compact_decode<Group>(wire);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, g);
}

struct ErrorCase {
  const char* name;
  const char* hex;
  CodecErrorKind kind;
};

template <class T>
void expect_refusal(const ErrorCase& c, const char* text) {
  SCOPED_TRACE(c.name);
  // The hex text is read only during this call, so a caller may pass a pointer into a temporary
  // string.
  auto r = compact_decode<T>(hex_bytes(c.hex));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().message(), text);
}

TEST(CompactCodec, RefusalTexts) {
  constexpr const char* kEnd = "Hit the end of buffer, expected more data";
  constexpr const char* kVarint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
  using K = CodecErrorKind;
  expect_refusal<uint32_t>({"empty u32", "", K::EndOfBuffer}, kEnd);
  // The byte announces a continuation that never comes. That is a short buffer, not a bad varint,
  // which would mean too many bits.
  expect_refusal<uint64_t>({"varint cut after continuation", "ff", K::EndOfBuffer}, kEnd);
  expect_refusal<std::string>({"string shorter than its length", "056869", K::EndOfBuffer}, kEnd);
  expect_refusal<ByteArray<32>>({"31 of 32 array bytes", std::string(62, '0').c_str(), K::EndOfBuffer},
                                kEnd);
  expect_refusal<double>({"f64 cut short", "00000000", K::EndOfBuffer}, kEnd);
  expect_refusal<uint64_t>({"11-byte varint", "8080808080808080808001", K::BadVarint}, kVarint);
  // Nine bytes carry 63 bits, so the tenth may add just one more and 2 is too large.
  expect_refusal<uint64_t>({"u64 tenth byte above 1", "ffffffffffffffffff02", K::BadVarint}, kVarint);
  // Four bytes carry 28 bits, which leaves 4 for the fifth, at most 15. For 16 bits, two bytes
  // carry 14 and the third may be at most 3.
  expect_refusal<uint32_t>({"u32 fifth byte above 15", "ffffffff10", K::BadVarint}, kVarint);
  expect_refusal<uint16_t>({"u16 third byte above 3", "ffff04", K::BadVarint}, kVarint);
  expect_refusal<uint16_t>({"u16 fourth byte", "ffff8000", K::BadVarint}, kVarint);
  expect_refusal<bool>({"bool 2", "02", K::BadBool}, "Found a bool that wasn't 0 or 1");
  expect_refusal<std::optional<uint8_t>>({"option tag 2", "0200", K::BadOption},
                                         "Found an Option discriminant that wasn't 0 or 1");
  expect_refusal<std::string>({"invalid utf-8", "02c328", K::BadUtf8}, "Tried to parse invalid utf-8");
  expect_refusal<std::string>({"surrogate", "03eda080", K::BadUtf8}, "Tried to parse invalid utf-8");
  // The bytes are node 1, an empty name, no generation and then the variant index.
  expect_refusal<Replica>({"variant index 3 of 3", "0100" "00" "03", K::Deserialize},
                          "Serde Deserialization Error");
  // The index is read as a 32-bit varint, so this one fails on its fifth byte, 0x1f, before any
  // comparison with the number of variants.
  expect_refusal<Replica>({"variant index beyond 32 bits", "0100" "00" "ffffffff1f", K::BadVarint},
                          kVarint);
  // The upper edges of each width still decode.
  EXPECT_EQ(*compact_decode<uint16_t>(hex_bytes("ffff03")), UINT16_MAX);
  EXPECT_EQ(*compact_decode<uint32_t>(hex_bytes("ffffffff0f")), UINT32_MAX);
}

TEST(CompactCodec, TrailingBytesRefusedOnlyByFinish) {
  Bytes wire = hex_bytes("05aabb");
  auto whole = compact_decode<uint32_t>(wire);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind, CodecErrorKind::TrailingBytes);
  EXPECT_EQ(whole.error().message(), "trailing bytes: 2");

  // Stepping by hand allows bytes to be left over. A failed finish consumes nothing, so both
  // remaining bytes can still be read and a second finish succeeds.
  CompactReader r(wire);
  EXPECT_EQ(*r.read_u32("x"), 5u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_FALSE(r.finish().ok());
  EXPECT_EQ(*r.read_u8(), 0xaa);
  EXPECT_EQ(*r.read_u8(), 0xbb);
  EXPECT_TRUE(r.finish().ok());
}

TEST(CompactCodec, ErrorsNameTheFailingFieldPath) {
  Group g{{1, 2, 3, 4}, {{1, "a", 7, Health::Healthy}, {2, "bb", 8, Health::Failed}}, 1, 1.0};
  Bytes wire = enc(g);

  struct Case {
    // Keeping n bytes makes byte n the first one missing, so the field that covers offset n in the
    // layout below is the one reported. Cuts 15 and 16 lose the option's tag and its value, and
    // both name generation.
    size_t cut;  // keep this many bytes
    const char* path;
  };
  // tag 0-3, count 4, r0 5-10, r1: node 11, name 12-14, generation 15-16,
  // health 17; delta 18; load 19-26.
  const Case cases[] = {
      {2, "tag"},
      {4, "replicas"},
      {6, "replicas[0].name"},
      {11, "replicas[1].node"},
      {13, "replicas[1].name"},
      {15, "replicas[1].generation"},
      {16, "replicas[1].generation"},
      {17, "replicas[1].health"},
      {18, "delta"},
      {21, "load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = compact_decode<Group>(ByteSpan(wire).first(c.cut));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().field, c.path);
    // The fixed text is unchanged; only debug() shows the path.
    EXPECT_EQ(r.error().message(), "Hit the end of buffer, expected more data");
    EXPECT_EQ(r.error().debug(),
              std::string("Hit the end of buffer, expected more data (field `") + c.path + "`)");
  }
}

TEST(CompactCodec, FalseCountsDoNotReserve) {
  // A count of a billion elements in a ten-byte input.
  Bytes wire = hex_bytes("8094ebdc03" "0102030405");
  CompactReader r(wire);
  std::vector<uint64_t> out;
  auto st = r.get(out, "items");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Hit the end of buffer, expected more data");
  // Five one-byte elements follow the count, so indices 0 to 4 decode and index 5 is the first
  // without input.
  EXPECT_EQ(st.error().field, "items[5]");
  // The capacity must follow the elements actually read. Reserving for the stated count would ask
  // for 8 GB on the word of a few bytes.
  EXPECT_LT(out.capacity(), 64u);

  // Byte strings too: the length is checked before anything is copied.
  Bytes huge_len = hex_bytes("ffffffffffffffff7f00");
  CompactReader rb(huge_len);
  auto b = rb.read_bytes("blob");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, CodecErrorKind::EndOfBuffer);

  // Empty elements take no input at all, so honest counts above the input
  // size still decode.
  std::vector<std::vector<uint8_t>> nested(3000);
  auto back = compact_decode<std::vector<std::vector<uint8_t>>>(enc(nested));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 3000u);
}

TEST(Utf8, StrictValidation) {
  struct Case {
    // A plain C string ends at its first zero byte, so these cases cannot contain a real NUL.
    const char* bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // lone continuation
      {"a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.ok);
  }
}

}  // namespace
}  // namespace zev

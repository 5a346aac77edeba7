/*
 * Writes a sample record field by field, compares the bytes with a literal layout and reads them
 * back. The writer and the reader must go through the same fields in the same order and widths, as
 * nothing in the bytes marks where a field starts. The reader refuses a field that needs more
 * bytes than are left, and finish() refuses bytes left over; the name given to each read turns up
 * in its error. Shortened and altered copies of the record drive the refusals, and the last test
 * compares loads and stores at an address with the writer's output.
 */
#include "platform/le_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace {

// A tagged record: 4-byte tag, u32 seq, i64 stamp, u16-prefixed name,
// big-endian port, then a u32-prefixed payload.
struct Rec {
  ByteArray<4> tag{};
  uint32_t seq = 0;
  int64_t stamp = 0;
  std::string name;
  uint16_t port = 0;
  Bytes payload;
  bool operator==(const Rec&) const = default;
};

// EXPECT is used because gtest's fatal assertions cannot stand in a function that returns a value.
Bytes write_rec(const Rec& r) {
  Bytes out;
  LeWriter w(out);
  w.write_fixed(r.tag);
  w.write_u32(r.seq);
  w.write_i64(r.stamp);
  EXPECT_TRUE(w.write_string_u16(r.name, "name").ok());
  w.write_u16_be(r.port);
  EXPECT_TRUE(w.write_bytes_u32(r.payload, "payload").ok());
  return out;
}

// A failed read returns its error at once, so the message names the first field that did not fit.
Result<Rec, LeError> read_rec(ByteSpan in) {
  LeReader r(in);
  Rec out;
  ZEV_TRY_ASSIGN(out.tag, r.read_array<4>("tag"));
  // Checked before anything else is read, so a foreign record is reported for its tag and not for
  // some length further on.
  if (out.tag != ByteArray<4>{'R', 'M', 'x', '1'}) return err(LeReader::invalid("tag", "unknown tag"));
  ZEV_TRY_ASSIGN(out.seq, r.read_u32("seq"));
  ZEV_TRY_ASSIGN(out.stamp, r.read_i64("stamp"));
  ZEV_TRY_ASSIGN(out.name, r.read_string_u16("name"));
  ZEV_TRY_ASSIGN(out.port, r.read_u16_be("port"));
  ZEV_TRY_ASSIGN(ByteSpan payload, r.read_bytes_u32("payload"));
  // A span owns no bytes, so the payload is copied into the record.
  out.payload.assign(payload.begin(), payload.end());
  // Without this call, a record followed by extra bytes would decode as if they were not there.
  ZEV_TRY(r.finish());
  return out;
}

// The bytes of seq and of port differ from one another, so a wrong order shows, and the negative
// stamp shows whether the sign survives: -2 is fe followed by seven ff.
const Rec kRec{{'R', 'M', 'x', '1'}, 0x01020304, -2, "ab", 0x1389, {9, 8, 7}};

TEST(LeCodec, ExactLayoutAndRoundTrip) {
  Bytes wire = write_rec(kRec);
  const Bytes want = {'R',  'M',  'x',  '1',                            // tag
                      0x04, 0x03, 0x02, 0x01,                           // seq LE
                      0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,   // stamp LE
                      0x02, 0x00, 'a',  'b',                            // name
                      0x13, 0x89,                                       // port BE
                      0x03, 0x00, 0x00, 0x00, 9,    8,    7};           // payload
  EXPECT_EQ(wire, want);
  auto back = read_rec(wire);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kRec);

  // The record has only a 16-bit big-endian field, so the wider ones get their own round trip;
  // LoadsAndStoresAtOffsets compares their exact bytes.
  Bytes be;
  LeWriter w(be);
  w.write_u32_be(0x0a0b0c0d);
  w.write_u64_be(0x0102030405060708);
  LeReader r(be);
  EXPECT_EQ(*r.read_u32_be("a"), 0x0a0b0c0du);
  EXPECT_EQ(*r.read_u64_be("b"), 0x0102030405060708u);
  EXPECT_TRUE(r.finish().ok());
}

TEST(LeCodec, RefusalsNameTheField) {
  Bytes wire = write_rec(kRec);
  struct Case {
    // The number of leading bytes kept. The fields start at 0, 4, 8, 16, 20 and 22, so a cut at 15
    // leaves 15 - 8 = 7 bytes of the stamp.
    size_t cut;
    const char* message;
  };
  const Case cases[] = {
      {0, "truncated at field `tag`: need 4 bytes, have 0"},
      {6, "truncated at field `seq`: need 4 bytes, have 2"},
      {15, "truncated at field `stamp`: need 8 bytes, have 7"},
      {17, "truncated at field `name`: need 2 bytes, have 1"},
      {19, "truncated at field `name`: need 2 bytes, have 1"},  // length says 2, one byte there
      {21, "truncated at field `port`: need 2 bytes, have 1"},
      {27, "truncated at field `payload`: need 3 bytes, have 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    auto r = read_rec(ByteSpan(wire).first(c.cut));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LeErrorKind::Truncated);
    EXPECT_EQ(r.error().message(), c.message);
  }

  Bytes longer = wire;
  longer.insert(longer.end(), {0, 0, 0});
  auto trailing = read_rec(longer);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().kind, LeErrorKind::TrailingBytes);
  EXPECT_EQ(trailing.error().message(), "trailing bytes: 3");

  Bytes bad_name = wire;
  // Offset 18 is the name's first letter, behind 16 bytes of fixed fields and the two-byte length.
  // The byte 0xff occurs nowhere in valid UTF-8.
  bad_name[18] = 0xff;
  EXPECT_EQ(read_rec(bad_name).error().message(), "invalid UTF-8 in field `name`");

  Bytes bad_tag = wire;
  bad_tag[0] = 'X';
  EXPECT_EQ(read_rec(bad_tag).error().message(), "invalid field `tag`: unknown tag");

  // A huge claimed length is refused without taking anything.
  Bytes huge = {0xff, 0xff, 0xff, 0xff, 1, 2};
  LeReader hr(huge);
  // Position plus length would wrap in 32 bits, 4 + 4294967295 giving 3, and seem to fit; the
  // message shows the length taken in full.
  auto h = hr.read_bytes_u32("blob");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "truncated at field `blob`: need 4294967295 bytes, have 2");
}

TEST(LeCodec, WriterRefusesLengthsItsPrefixCannotHold) {
  Bytes out;
  LeWriter w(out);
  // One more than a 16-bit prefix can hold; cut to 16 bits, the length would read as 0.
  std::string big(65536, 'x');
  auto st = w.write_string_u16(big, "label");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "field `label` too long: 65536 bytes, limit 65535");
  // The length has to be checked before the prefix is written, or a refused field would leave a
  // stray length in the output.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(w.write_string_u16(std::string_view(big).substr(1), "label").ok());
  EXPECT_EQ(out.size(), 2u + 65535u);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[1], 0xff);
}

// The offset loads and stores: every width in both orders, with high bits
// set so that a sign or shift slip shows.
TEST(LeCodec, LoadsAndStoresAtOffsets) {
  const uint64_t v = 0xf1e2d3c4b5a69788;
  struct Case {
    int width;
    bool big;
    Bytes bytes;
  };
  const Case cases[] = {
      {2, false, {0x88, 0x97}},
      {4, false, {0x88, 0x97, 0xa6, 0xb5}},
      {8, false, {0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1}},
      {2, true, {0x97, 0x88}},
      {4, true, {0xb5, 0xa6, 0x97, 0x88}},
      {8, true, {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.big ? " be" : " le"));
    // Width 8 is kept apart because shifting a 64-bit value by 64 is undefined. For width 2 the
    // mask is 0xffff, which leaves 0x9788.
    const uint64_t want = c.width == 8 ? v : v & ((uint64_t{1} << (8 * c.width)) - 1);
    // One guard byte on each side shows a store that runs over. Starting at offset 1 also means
    // that the address need not be aligned for the width.
    Bytes buf(c.width + 2, 0x5a);
    uint8_t* at = buf.data() + 1;
    uint64_t back = 0;
    // The sign stands for the byte order, so a big-endian width of 4 goes to case -4.
    switch (c.width * (c.big ? -1 : 1)) {
      case 2: le::store16(at, static_cast<uint16_t>(v)); back = le::load16(at); break;
      case 4: le::store32(at, static_cast<uint32_t>(v)); back = le::load32(at); break;
      case 8: le::store64(at, v); back = le::load64(at); break;
      case -2: be::store16(at, static_cast<uint16_t>(v)); back = be::load16(at); break;
      case -4: be::store32(at, static_cast<uint32_t>(v)); back = be::load32(at); break;
      case -8: be::store64(at, v); back = be::load64(at); break;
    }
    EXPECT_EQ(Bytes(at, at + c.width), c.bytes);
    EXPECT_EQ(buf.front(), 0x5a);
    EXPECT_EQ(buf.back(), 0x5a);
    EXPECT_EQ(back, want);

    Bytes written;
    LeWriter w(written);
    if (c.width == 2) c.big ? w.write_u16_be(static_cast<uint16_t>(v)) : w.write_u16(static_cast<uint16_t>(v));
    if (c.width == 4) c.big ? w.write_u32_be(static_cast<uint32_t>(v)) : w.write_u32(static_cast<uint32_t>(v));
    if (c.width == 8) c.big ? w.write_u64_be(v) : w.write_u64(v);
    EXPECT_EQ(written, c.bytes);
  }
  EXPECT_EQ(le::bytes64(v), (ByteArray<8>{0x88, 0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1}));
}

}  // namespace
}  // namespace zev

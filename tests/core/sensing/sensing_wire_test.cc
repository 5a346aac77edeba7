/*
 * Checks the compact wire form of sensing durations, sized byte arrays and option tags, along with
 * the payload size limits. Writers append to a Bytes buffer that is compared byte for byte, while
 * readers get hand-built buffers, which lets malformed input be tried as well. Both size checks
 * accept 4096 bytes and refuse 4097; the first also refuses an empty payload.
 */
#include "core/sensing/sensing_wire.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(SensingWireDuration, EncodesAndCarriesNanoseconds) {
  Bytes out;
  CompactWriter w(out);
  // A present duration is tag 01, then seconds and nanoseconds as varints; an absent one is the
  // lone tag 00.
  put_optional_duration(w, WideDuration{1, 5});
  put_optional_duration(w, std::nullopt);
  EXPECT_EQ(out, (Bytes{0x01, 0x01, 0x05, 0x00}));

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<WideDuration> want;  // nullopt: refused
  };
  // Nanoseconds on the wire may exceed one second: the u32 maximum 4,294,967,295 reads as 4 s and
  // 294,967,295 ns. Refused rows overflow a field's width or the seconds after the carry.
  const Case cases[] = {
      // 2 s and 1,500,000,000 ns (varint 80 DE A0 CB 05) is 3.5 s.
      {"carry", Bytes{0x02, 0x80, 0xDE, 0xA0, 0xCB, 0x05}, WideDuration{3, 500'000'000}},
      // u64 max seconds (ten bytes, last 01) with a whole second of nanoseconds.
      {"carry past u64",
       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03},
       std::nullopt},
      {"u64 seconds tenth byte 02",
       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00}, std::nullopt},
      {"u32 nanoseconds fifth byte 10", Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},
      {"u32 nanoseconds max", Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       WideDuration{4, 294'967'295}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r(c.bytes);
    auto d = get_duration(r, "d");
    ASSERT_EQ(d.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*d, *c.want);
    }
  }
}

TEST(SensingWireFields, SizedValuesAndOptionTags) {
  ByteArray<32> v{};
  v.fill(7);
  Bytes good(33, 7);
  good[0] = 0x20;
  Bytes out;
  CompactWriter w(out);
  put_sized(w, v);
  EXPECT_EQ(out, good);

  for (uint8_t len : {uint8_t{31}, uint8_t{33}}) {
    SCOPED_TRACE(len);
    Bytes b = good;
    b[0] = len;
    // With 33 value bytes present, a prefix of 33 is refused for its value and not for missing
    // data.
    b.push_back(7);
    CompactReader r(b);
    EXPECT_FALSE(get_sized<32>(r, "v").ok());
  }
  Bytes tag{0x02};
  CompactReader r(tag);
  EXPECT_FALSE(get_optional_duration(r, "d").ok());
}

TEST(SensingWirePayload, SizeBounds) {
  EXPECT_EQ(check_sensing_payload_size({}).error().kind, SensingDecodeError::Kind::Empty);
  EXPECT_TRUE(check_sensing_payload_size(Bytes(4096, 0)).ok());
  EXPECT_EQ(check_sensing_payload_size(Bytes(4097, 0)).error().kind,
            SensingDecodeError::Kind::TooLarge);
  EXPECT_TRUE(bounded_sensing_payload(Bytes(4096, 0)).ok());
  EXPECT_EQ(bounded_sensing_payload(Bytes(4097, 0)).error(), FrameTooLarge{4097});
}

}  // namespace
}  // namespace zev

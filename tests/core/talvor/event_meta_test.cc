/*
 * Pins the 24-byte event header and the checksum rules that decide whether a log entry may be
 * folded. Events are built with a version-2 checksum over header and body, while verification also
 * accepts the older version-1 checksum of the body alone. An independent Python XXH3 confirms both
 * values. The refusal texts are compared whole, with the model name and seq that the caller passed
 * in.
 */
#include "core/talvor/event_meta.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/xxh3.h"
#include "support/python.h"

namespace zev {
namespace {

Bytes body_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(EventMeta, HeaderLayoutRoundTrips) {
  EventMeta m{7, 0x80, 0xBEEF, 0x0102030405060708ull, 0x1112131415161718ull, 0xAABBCCDD};
  uint8_t buf[kEventMetaSize];
  encode_event_meta(m, buf);
  // Dispatch and flags take one byte each, then come reserved, origin, seq and checksum at offsets
  // 2, 4, 12 and 20, low byte first: 0xBEEF is stored as ef be.
  EXPECT_EQ(hex_encode(ByteSpan(buf, kEventMetaSize)), "0780efbe" "0807060504030201" "1817161514131211" "ddccbbaa");
  EXPECT_EQ(decode_event_meta(ByteSpan(buf, kEventMetaSize)), m);
}

// The version-2 checksum agrees with an independent XXH3 over the header
// (reserved and checksum zeroed) followed by the body.
TEST(EventMeta, ChecksumsMatchIndependentXxh3) {
  const Bytes body = body_of("hello talvor");
  Bytes event = build_event(3, 0x1122334455667788ull, 42, body);
  ASSERT_EQ(event.size(), kEventMetaSize + body.size());
  // Prints two digests cut to their low 32 bits: the first over the header, with bytes 2-3 and
  // 20-23 zeroed, plus the body, the second over the body only.
  const std::string script = "import xxhash\n"
                             "e = bytes.fromhex('" + hex_encode(event) + "')\n"
                             "h = bytearray(e[:24]); h[2:4] = b'\\0\\0'; h[20:24] = b'\\0\\0\\0\\0'\n"
                             "print('%08x' % (xxhash.xxh3_64_intdigest(bytes(h) + e[24:]) & 0xffffffff))\n"
                             "print('%08x' % (xxhash.xxh3_64_intdigest(e[24:]) & 0xffffffff))\n";
  const auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), 2u);
  const EventMeta m = decode_event_meta(event);
  char v2[9], v1[9];
  std::snprintf(v2, sizeof v2, "%08x", m.checksum);
  std::snprintf(v1, sizeof v1, "%08x", event_checksum_v1(body));
  EXPECT_EQ(lines[0], v2);
  EXPECT_EQ(lines[1], v1);
  EXPECT_EQ(event_checksum_v2(m, body), m.checksum);
  EXPECT_EQ(static_cast<uint32_t>(event_checksum(m, body)), m.checksum);
  EXPECT_EQ(m.flags, 0);
  EXPECT_EQ(m.reserved, 0);
}

TEST(EventMeta, VerificationTable) {
  const Bytes body = body_of("body bytes");
  const Bytes good = build_event(1, 5, 9, body);
  const uint32_t v2 = decode_event_meta(good).checksum;
  // Rewrites only the checksum field, bytes 20 to 23, low byte first.
  auto with_checksum = [&](uint32_t c) {
    Bytes e = good;
    e[20] = static_cast<uint8_t>(c);
    e[21] = static_cast<uint8_t>(c >> 8);
    e[22] = static_cast<uint8_t>(c >> 16);
    e[23] = static_cast<uint8_t>(c >> 24);
    return e;
  };
  auto flip = [&](size_t at) {
    Bytes e = good;
    e[at] ^= 0x01;
    return e;
  };
  char mismatch[128];
  // The expected value is recomputed from the altered event: changing the dispatch, for instance,
  // changes the version-2 checksum itself, not just the comparison. The stored checksum is printed
  // as "got".
  auto mismatch_text = [&](const Bytes& e) {
    std::snprintf(mismatch, sizeof mismatch,
                  "decode failed: tasks fold: EventMeta checksum mismatch at seq 77 (got 0x%08x, v2 expected 0x%08x)",
                  decode_event_meta(e).checksum, event_checksum_v2(decode_event_meta(e), ByteSpan(e).subspan(24)));
    return std::string(mismatch);
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool accepted;
  };
  // Reserved bytes count as zero in the hash, so changing them goes unnoticed. Other header fields
  // and the body are covered. A version-1 checksum is accepted although it says nothing about the
  // header.
  const Case cases[] = {
      {"intact version 2", good, true},
      {"version 1 checksum of the body", with_checksum(event_checksum_v1(body)), true},
      {"reserved bytes set", flip(2), true},
      {"reserved high byte set", flip(3), true},
      {"dispatch changed", flip(0), false},
      {"flags changed", flip(1), false},
      {"origin changed", flip(4), false},
      {"seq changed", flip(15), false},
      {"checksum changed", flip(20), false},
      {"body changed", flip(24), false},
      {"zero checksum", with_checksum(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_event("tasks", 77, c.payload);
    ASSERT_EQ(r.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(hex_encode(r->body), hex_encode(body));
    } else {
      EXPECT_EQ(r.error().message(), mismatch_text(c.payload));
    }
  }
  // Were this zero, the zero checksum case would store the right value and test nothing.
  EXPECT_NE(v2, 0u);
  EXPECT_EQ(verify_event("memories", 1, with_checksum(0)).error().message(),
            "decode failed: memories fold: EventMeta checksum mismatch at seq 1 (got 0x00000000, v2 expected " +
                [&] {
                  char b[16];
                  std::snprintf(b, sizeof b, "0x%08x", v2);
                  return std::string(b);
                }() + ")");
}

TEST(EventMeta, LengthBoundary) {
  // One byte short of a header. The length is checked first, so the text speaks of size and not of
  // a checksum.
  Bytes short_payload(23, 0);
  EXPECT_EQ(verify_event("tasks", 0, short_payload).error().message(),
            "decode failed: tasks payload too short: 23 bytes (need >= 24)");
  EXPECT_EQ(verify_event("memories", 0, Bytes{}).error().message(),
            "decode failed: memories payload too short: 0 bytes (need >= 24)");
  // Exactly a header: verified, with an empty body.
  Bytes header_only = build_event(2, 0, 0, {});
  auto r = verify_event("tasks", 0, header_only);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->meta.dispatch, 2);
}

TEST(EventMeta, BuildReservesRoomForSmallBodies) {
  Bytes e = build_event(1, 0, 0, body_of("x"));
  // The event itself has only 25 bytes, so the capacity shows the reservation and not the content.
  EXPECT_GE(e.capacity(), kEventBufferReserve);
}

}  // namespace
}  // namespace zev

/*
 * Pins the byte layout of an encoded anchor invite and the message that decoding gives for each
 * kind of damage tried here. One sample value feeds both tests: the first reads the record at
 * fixed offsets and decodes it back, the second breaks copies of the encoded record and compares
 * the refusals.
 */
#include "core/enrollment/anchor_invite.h"

#include <gtest/gtest.h>

#include "platform/le_codec.h"

namespace zev {
namespace anchor_invite_test {

AnchorInvite sample_anchor_invite() {
  AnchorInvite inv;
  inv.root.fill(0xa1);
  inv.nonce.fill(0xb2);
  inv.nonce_expires_at = 1'900'000'000;
  inv.rendezvous = "wss://anchor.example/r/7";
  return inv;
}

TEST(AnchorInvite, LayoutRoundTrips) {
  AnchorInvite inv = sample_anchor_invite();
  Bytes rec = inv.encode();
  // The fixed part is 4 magic bytes, a 32-byte root, a 16-byte nonce, an 8-byte expiry and a
  // 4-byte length, 64 in all; the 24-character rendezvous makes this record 88 bytes.
  ASSERT_EQ(rec.size(), 64 + inv.rendezvous.size());
  EXPECT_EQ(as_chars(ByteSpan(rec).first(4)), "RMI1");
  EXPECT_EQ(rec[4], 0xa1);
  EXPECT_EQ(rec[36], 0xb2);
  EXPECT_EQ(le::load64(rec.data() + 52), 1'900'000'000u);
  EXPECT_EQ(le::load32(rec.data() + 60), inv.rendezvous.size());
  auto back = AnchorInvite::decode(rec);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, inv);
  // An empty rendezvous is exactly the fixed part.
  inv.rendezvous.clear();
  auto empty = AnchorInvite::decode(inv.encode());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rendezvous, "");
}

TEST(AnchorInvite, RefusalsInTheirOrder) {
  const Bytes good = sample_anchor_invite().encode();
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  Bytes bad_magic = good;
  bad_magic[3] = '2';
  Bytes long_r = good;
  // The length field now claims 88 bytes although 24 follow it, so a decoder must compare it with
  // what is left before reading.
  le::store32(long_r.data() + 60, static_cast<uint32_t>(good.size()));
  Bytes bad_utf8 = good;
  // The byte 0xff cannot occur in UTF-8, and byte 64 is the first of the rendezvous.
  bad_utf8[64] = 0xff;
  Bytes trailing = good;
  trailing.push_back(0);
  // Magic first: a short record with the wrong magic is still "truncated".
  Bytes short_wrong = {'X', 'M', 'I'};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "truncated"},
      {"three bytes", short_wrong, "truncated"},
      {"bad magic", bad_magic, "bad magic or version"},
      {"magic only", cut(4), "truncated root"},
      {"root cut", cut(35), "truncated root"},
      {"nonce cut", cut(51), "truncated nonce"},
      {"expiry cut", cut(59), "truncated expiry"},
      {"length cut", cut(63), "bad rendezvous"},
      {"rendezvous cut", cut(good.size() - 1), "bad rendezvous"},
      {"length past the end", long_r, "bad rendezvous"},
      {"rendezvous not UTF-8", bad_utf8, "bad rendezvous"},
      {"one byte after", trailing, "trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AnchorInvite::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("malformed invite token: ") + c.reason);
  }
}

}  // namespace anchor_invite_test
}  // namespace zev

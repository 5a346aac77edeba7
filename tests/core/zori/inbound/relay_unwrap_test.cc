/*
 * Checks how unwrap_relay_datagram sorts datagrams by source address and first byte. From the
 * registered relay address, a frame of type 16 loses its five-byte header and comes back with a
 * relayed source that names the channel, while valid control messages go to the relay's inbox and
 * nothing is returned. Datagrams from other addresses, or with an already relayed source, come
 * back whole. Registry ties the relay address to a RecordingInbox, so each test can compare the
 * returned value with what the inbox received.
 */
#include "core/zori/inbound/relay_unwrap.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace relay_unwrap_test {
namespace {

struct RecordingInbox final : RelayClientInbox {
  std::vector<BlindRelayMessage> control;
  std::vector<RelaySpliceToken> opens;
  // Shared by both offers: while false, each returns false before recording, so a refused message
  // leaves both vectors unchanged.
  bool accept = true;
  bool offer_message(BlindRelayMessage m) override {
    if (!accept) return false;
    control.push_back(std::move(m));
    return true;
  }
  bool offer_splice_token(const RelaySpliceToken& token) override {
    if (!accept) return false;
    opens.push_back(token);
    return true;
  }
};

const SocketAddr kRelay = SocketAddr::v4_loopback(4000);
const SocketAddr kStranger = SocketAddr::v4_loopback(4001);

struct Registry {
  RelayRegistry relays;
  // Kept here as well as in the registry, so a test can read the recorded messages or flip accept
  // between calls.
  std::shared_ptr<RecordingInbox> inbox = std::make_shared<RecordingInbox>();
  Registry() { relays.insert(kRelay, inbox); }
};

// The 0x5a filler matters for short messages: with_type(7, 2) yields {7, 0x5a}, an Error whose
// code is rejected, so the valid Error row spells out {7, 4}. The length check avoids writing to
// an empty buffer.
Bytes with_type(uint8_t type, size_t len) {
  Bytes b(len, 0x5a);
  if (len) b[0] = type;
  return b;
}

TEST(RelayUnwrap, Cases) {
  struct Case {
    const char* what;
    Bytes datagram;
    SocketAddr from;
    // Expected outcome.
    bool routed;
    Bytes routed_bytes;
    // When empty on a routed row, the source must still be the plain UDP sender.
    std::optional<uint32_t> channel;  // Relayed source when set
    size_t control = 0, opens = 0;
  };
  // The smallest data frame: type 16, then channel 00 00 00 07, leaving no payload.
  Bytes data_exact = {16, 0, 0, 0, 7};
  Bytes data_payload = {16, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb};
  const Case cases[] = {
      {"5-byte data frame is an empty datagram on channel 7", data_exact, kRelay, true, {}, 7},
      {"data frame with payload, channel big-endian", data_payload, kRelay, true, {0xaa, 0xbb},
       0x01020304},
      {"4 bytes starting with 16 are an invalid relay message", {16, 0, 0, 0}, kRelay, false, {}, {}},
      {"data-shaped datagram from an unregistered address is routed as it is", data_payload,
       kStranger, true, data_payload, {}},
      {"mesh packet from an unregistered address", with_type(0x59, 100), kStranger, true,
       with_type(0x59, 100), {}},
      {"Hello of 65 bytes goes to the control queue", with_type(1, 65), kRelay, false, {}, {}, 1},
      {"Hello of 64 bytes is invalid", with_type(1, 64), kRelay, false, {}, {}},
      {"Challenge 35", with_type(2, 35), kRelay, false, {}, {}, 1},
      {"Register 113", with_type(3, 113), kRelay, false, {}, {}, 1},
      {"Registered 19", with_type(4, 19), kRelay, false, {}, {}, 1},
      {"Open 33", with_type(5, 33), kRelay, false, {}, {}, 1},
      {"Opened 21", with_type(6, 21), kRelay, false, {}, {}, 1},
      {"Error 4", {7, 4}, kRelay, false, {}, {}, 1},
      {"Error with code 0x5a is invalid", with_type(7, 2), kRelay, false, {}, {}},
      {"Error 3 is invalid", with_type(7, 3), kRelay, false, {}, {}},
      {"SpliceOffer goes to the splice-offer slot", with_type(8, 17), kRelay, false, {}, {}, 0, 1},
      {"unknown type from a relay", with_type(9, 17), kRelay, false, {}, {}},
      {"mesh packet from a relay is not routed", with_type(0x59, 100), kRelay, false, {}, {}},
      {"empty datagram from a relay", {}, kRelay, false, {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh inbox for each row keeps the expected counts independent of earlier rows.
    Registry r;
    auto out = unwrap_relay_datagram(SharedBytes::copy_of(c.datagram), PeerAddr::udp(c.from), r.relays);
    ASSERT_EQ(out.has_value(), c.routed) << c.what;
    if (out) {
      EXPECT_EQ(out->bytes.to_bytes(), c.routed_bytes) << c.what;
      if (c.channel) {
        EXPECT_EQ(out->source, PeerAddr::relayed(kRelay, *c.channel)) << c.what;
      } else {
        EXPECT_EQ(out->source, PeerAddr::udp(c.from)) << c.what;
      }
    }
    EXPECT_EQ(r.inbox->control.size(), c.control) << c.what;
    EXPECT_EQ(r.inbox->opens.size(), c.opens) << c.what;
  }
}

TEST(RelayUnwrap, StrippingIsASliceOfTheSameStorage) {
  Registry r;
  Bytes b(1200, 0x11);
  b[0] = 16;
  SharedBytes d = SharedBytes::copy_of(b);
  const uint8_t* base = d.data();
  auto out = unwrap_relay_datagram(d, PeerAddr::udp(kRelay), r.relays);
  ASSERT_TRUE(out);
  // Equal pointers prove that the payload was not copied: it starts after the type byte and four
  // channel bytes, leaving 1200 - 5 = 1195.
  EXPECT_EQ(out->bytes.data(), base + 5);
  EXPECT_EQ(out->bytes.size(), 1195u);
}

TEST(RelayUnwrap, AlreadyRelayedSourcesAndMessageContents) {
  Registry r;
  PeerAddr relayed = PeerAddr::relayed(kRelay, 9);
  // Shaped like a data frame, so a second unwrapping would show up as a lost header and a changed
  // source.
  Bytes inner = {16, 0, 0, 0, 1, 2};
  auto out = unwrap_relay_datagram(SharedBytes::copy_of(inner), relayed, r.relays);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->source, relayed);
  EXPECT_EQ(out->bytes.to_bytes(), inner);

  Bytes notice = with_type(8, 17);
  // Distinct values expose a shifted or reordered token: notice[1] = 1 must arrive as token[0], up
  // to notice[16] = 16 as token[15].
  for (int i = 1; i < 17; ++i) notice[i] = static_cast<uint8_t>(i);
  EXPECT_FALSE(unwrap_relay_datagram(SharedBytes::copy_of(notice), PeerAddr::udp(kRelay), r.relays));
  ASSERT_EQ(r.inbox->opens.size(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.inbox->opens[0][i], i + 1);

  // A full queue or a client without a splice-offer queue drops quietly.
  r.inbox->accept = false;
  // The table shows this same message being queued when accepted, so the empty control list here
  // comes from the refusal alone.
  EXPECT_FALSE(unwrap_relay_datagram(SharedBytes::copy_of(with_type(4, 19)), PeerAddr::udp(kRelay),
                                     r.relays));
  EXPECT_TRUE(r.inbox->control.empty());
}

}  // namespace
}  // namespace relay_unwrap_test
}  // namespace zev

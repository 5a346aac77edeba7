/*
 * Checks PacketBuilder together with the receive side, from sealing to opening. A builder takes a
 * counter from a shared atomic, writes the 68-byte header, frames the events and seals them;
 * receive_sealed_packet then checks form, length, tag and replay. Handshake packets skip the
 * sealing and need no key, and routed forms put an 18-byte header in front. The tests pin exact
 * sizes and refusal reasons, and run several threads on the shared counter and on one receiving
 * cipher.
 */
#include "wire/packet_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "python_support.h"
#include "wire/session_cipher.h"
#include "support/handshake_keys.h"
#include "platform/hex.h"

namespace zev {
namespace packet_builder_test {
namespace {


using testing::secret_of;

constexpr SessionId kSession = 0x1122334455667788;

// A sender and a receiver joined by the same key and session id. The counter must stay declared
// before tx, because members are initialised in that order and tx copies the pointer.
struct Link {
  NonceCounter counter = std::make_shared<std::atomic<uint64_t>>(0);
  PacketBuilder tx{secret_of(7), counter, kSession};
  SessionCipher rx{secret_of(7), kSession};
};

// Receiving decrypts in place, so the tests need a writable copy of their own.
Bytes bytes_of(const SharedBytes& s) { return s.to_bytes(); }

TEST(PacketBuilder, SealedPacketLayout) {
  Link l;
  l.tx.set_origin_hash(0xABCDEF);
  l.tx.set_channel_hash(0x4242);
  // The body is (4 + 2) + (4 + 0) = 10 bytes, since an empty event still costs its length prefix.
  // With the header and tag the packet takes 68 + 10 + 16 = 94 bytes.
  SharedBytes pkt = l.tx.build_subprotocol(9, 3, {as_bytes("ab"), as_bytes("")},
                                           packet_flags::kReliable, 0x0C00);
  ASSERT_EQ(pkt.size(), 68u + 4 + 2 + 4 + 16);
  auto h = PacketHeader::decode(pkt.data());
  EXPECT_EQ(h.magic, kPacketMagic);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.flags, packet_flags::kReliable);
  EXPECT_EQ(h.subprotocol_id, 0x0C00);
  EXPECT_EQ(h.channel_hash, 0x4242);
  EXPECT_EQ(h.session_fold, session_fold(kSession));
  EXPECT_EQ(h.nonce_counter, 0u);
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.stream_id, 9u);
  EXPECT_EQ(h.stream_seq, 3u);
  EXPECT_EQ(h.origin_hash, 0xABCDEFu);
  // Counts the prefixes and event bytes but not the tag.
  EXPECT_EQ(h.payload_len, 10);
  EXPECT_EQ(h.event_count, 2);
  EXPECT_EQ(h.reserved4 | h.reserved5 | h.reserved6 | h.reserved56 | h.multi_packet_flags, 0);

  Bytes d = bytes_of(pkt);
  auto opened = receive_sealed_packet(l.rx, d);
  ASSERT_TRUE(opened.ok());
  auto events = split_events(opened->plaintext, opened->header.event_count);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(as_chars(events[0]), "ab");
  EXPECT_TRUE(events[1].empty());

  // The next build takes the next counter; build() is subprotocol 0.
  auto h2 = PacketHeader::decode(l.tx.build(1, 0, std::span<const ByteSpan>(), 0).data());
  EXPECT_EQ(h2.nonce_counter, 1u);
  EXPECT_EQ(h2.subprotocol_id, 0);
}

TEST(PacketBuilder, TamperTable) {
  Link l;
  // One 8-byte event: 68 + 4 + 8 + 16 = 96 bytes.
  const Bytes original = bytes_of(l.tx.build_subprotocol(5, 6, {as_bytes("payload!")}, 0, 0x0500));
  using R = ReceiveRefusal;
  // Flipping bit 0 of each byte: what the receiver makes of it.
  auto expected = [&](size_t i) -> std::optional<R> {
    if (i <= 2) return R::NotAPacket;            // magic, version
    // Byte 6 is zeroed in the associated data. Bytes 12 to 15 hold the nonce prefix, which is left
    // out of it, and the receiver uses the prefix from its own cipher, so the copy in the header
    // has no effect.
    if (i == 6 || (i >= 12 && i <= 15)) return {};  // not authenticated: still opens
    // The length becomes 13 or 268 in place of 12. Both are under the 8108 limit, so the packet
    // parses and then fails against the real size.
    if (i == 64 || i == 65) return R::Length;     // payload length
    return R::Decryption;                         // other header bytes, payload, tag
  };
  for (size_t i = 0; i < original.size(); ++i) {
    Link fresh;  // a fresh window each time, so only the tamper decides
    Bytes d = original;
    d[i] ^= 0x01;
    auto r = receive_sealed_packet(fresh.rx, d);
    auto want = expected(i);
    if (!want) {
      EXPECT_TRUE(r.ok()) << "byte " << i;
      continue;
    }
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), *want) << "byte " << i;
    // Only this refusal comes after decryption was tried. The 96 - 84 = 12 body bytes must then
    // read as zero.
    if (*want == R::Decryption) {
      // A failed open leaves no decrypted byte behind.
      EXPECT_EQ(Bytes(d.begin() + 68, d.end() - 16), Bytes(d.size() - 84, 0)) << "byte " << i;
    }
  }
  // The counter is part of the nonce: tampering it fails the open.
  Bytes d = original;
  // Byte 16 is the low byte of the counter, so 0 becomes 128.
  d[16] ^= 0x80;
  // The counter is not in the associated data, so this value is the same as for the untouched
  // packet and the nonce alone causes the failure.
  auto aad = associated_data(d.data());
  auto r = open_packet(l.rx, l.rx.nonce_prefix(), PacketHeader::decode(d.data()).nonce_counter, aad,
                       MutableByteSpan(d).subspan(68));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decryption error: decryption failed");
  // One byte less than a tag, so there is nothing that could be checked.
  Bytes tiny(15, 0);
  EXPECT_EQ(open_packet(l.rx, 0, 0, aad, tiny).error().message(),
            "decryption error: buffer too small");
}

TEST(PacketBuilder, LengthRuleAndReplay) {
  Link l;
  // Without events a packet is the header and the tag, 84 bytes. The length rule is exact: both 68
  // and 85 bytes are refused.
  const Bytes pkt = bytes_of(l.tx.build(1, 1, std::span<const ByteSpan>(), 0));
  Bytes header_only(pkt.begin(), pkt.begin() + 68);
  EXPECT_EQ(receive_sealed_packet(l.rx, header_only).error(), ReceiveRefusal::Length);
  Bytes longer = pkt;
  longer.push_back(0);
  EXPECT_EQ(receive_sealed_packet(l.rx, longer).error(), ReceiveRefusal::Length);

  // Two copies, because the first receive overwrites its buffer with plaintext and the replay has
  // to arrive as it was sent.
  Bytes first = pkt, second = pkt;
  EXPECT_TRUE(receive_sealed_packet(l.rx, first).ok());
  EXPECT_EQ(receive_sealed_packet(l.rx, second).error(), ReceiveRefusal::Replay);
  // A forged packet never touches the window: after a forgery with a high
  // counter, a genuine packet with a lower counter still gets in.
  Bytes forged = bytes_of(l.tx.build(1, 2, std::span<const ByteSpan>(), 0));  // counter 1
  Bytes genuine = forged;
  forged[16] = 0x40;  // counter 64, tag no longer matches
  EXPECT_EQ(receive_sealed_packet(l.rx, forged).error(), ReceiveRefusal::Decryption);
  EXPECT_TRUE(receive_sealed_packet(l.rx, genuine).ok());
}

TEST(PacketBuilder, MaxEventsFillTheLargestPayload) {
  Link l;
  // 2027 empty events use 2027 * 4 = 8108 bytes of prefixes, the whole payload. This is where the
  // event limit comes from: one more would need 8112.
  std::vector<ByteSpan> events(kMaxEventsPerPacket);
  Bytes pkt = bytes_of(l.tx.build(0, 0, events, 0));
  EXPECT_EQ(pkt.size(), kMaxPacket);
  auto opened = receive_sealed_packet(l.rx, pkt);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.payload_len, 8108);
  EXPECT_EQ(split_events(opened->plaintext, opened->header.event_count).size(), 2027u);

  // The other way to fill a packet: one event of 8104 bytes and its 4-byte prefix.
  Bytes big(kMaxChunk, 0x33);
  ByteSpan one[] = {big};
  EXPECT_EQ(l.tx.build(0, 1, one, 0).size(), kMaxPacket);
}

TEST(PacketBuilderDeathTest, RefusesWhatNoReceiverAccepts) {
  // In this style the child process runs the test binary anew instead of continuing from a fork,
  // which is the dependable choice in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2028 prefixes would also break the payload limit, so the expected text shows that the event
  // count is checked first.
  std::vector<ByteSpan> events(kMaxEventsPerPacket + 1);
  EXPECT_DEATH(
      {
        Link l;
        l.tx.build_subprotocol(0, 0, events, 0, 0x0C00);
      },
      "PacketBuilder::build_subprotocol called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
  // The expected text is a regular expression, hence the escaped dots and parentheses.
  EXPECT_DEATH(
      {
        Link l;
        l.tx.build(0, 0, events, 0);
      },
      "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027\\. The "
      "batching layer must split before calling build\\(\\)\\.");
  // 8105 bytes and a prefix make 8109. A single event passes the count check, so the payload check
  // is the one that fires.
  Bytes big(kMaxChunk + 1, 0);
  EXPECT_DEATH(
      {
        Link l;
        ByteSpan one[] = {big};
        l.tx.build(0, 0, one, 0);
      },
      "BUG: PacketBuilder payload of 8109 bytes exceeds 8108");
  // A default-constructed builder has no key, so it can write handshake packets but must not build
  // data packets.
  EXPECT_DEATH(
      {
        PacketBuilder keyless;
        keyless.build(0, 0, std::span<const ByteSpan>(), 0);
      },
      "BUG: PacketBuilder without a session key");
}

TEST(PacketBuilder, MultiPacketFieldsAreOneShot) {
  Link l;
  // The fields go into the next packet and are then cleared. If they stayed, the following packet
  // would pass for part of the same message.
  l.tx.set_multi_packet(0x1234, 8104, multi_packet_flags::kPart);
  auto a = PacketHeader::decode(l.tx.build(3, 0, std::span<const ByteSpan>(), 0).data());
  auto b = PacketHeader::decode(l.tx.build(3, 1, std::span<const ByteSpan>(), 0).data());
  EXPECT_EQ(a.message_id, 0x1234);
  EXPECT_EQ(a.message_offset, 8104);
  EXPECT_EQ(a.multi_packet_flags, 0x01);
  EXPECT_EQ(b.message_id | b.message_offset | b.multi_packet_flags, 0);
}

TEST(PacketBuilder, HandshakePacketCarriesTheBareMessage) {
  // Handshake packets are written before a session key exists, so no key, length prefix or tag is
  // involved.
  PacketBuilder keyless;
  Bytes msg(56, 0xEE);
  Bytes pkt = bytes_of(write_handshake_packet(keyless, msg));
  ASSERT_EQ(pkt.size(), 68u + 56);
  PacketHeader want;
  want.flags = packet_flags::kHandshake;
  want.payload_len = 56;
  // Comparing whole headers also proves that session id, counter and stream fields keep their
  // default values.
  EXPECT_EQ(PacketHeader::decode(pkt.data()), want);
  EXPECT_EQ(Bytes(pkt.begin() + 68, pkt.end()), msg);
  Bytes raw(68);
  want.encode(raw.data());
  for (size_t i = 0; i < 68; ++i) {
    // Skips the bytes that are not zero: magic, version, flags and the low length byte, 56. The
    // high length byte, 65, is still checked.
    if (i != 0 && i != 1 && i != 2 && i != 3 && i != 64) {
      EXPECT_EQ(pkt[i], 0) << i;
    }
  }
}

TEST(PacketBuilder, RoutedFormsCarryTheHeaderInFront) {
  Link l;
  const auto route = RoutingHeader::originate(0x11112222, 0x33334444, kDefaultTtl);
  const ByteSpan x[] = {as_bytes("x")};
  Bytes d = bytes_of(l.tx.build_subprotocol_routed(route, 0x0500, 2, x, 0, 0x0500));
  // The 18 bytes come on top of a complete packet: 68 header, 5 for the prefix and "x", 16 tag.
  ASSERT_EQ(d.size(), 18u + 68 + 5 + 16);
  EXPECT_EQ(RoutingHeader::read(d), route);
  // The receiver expects the packet header at byte 0, so the routing header is cut off first. The
  // packet opens without it, so the tag does not cover it.
  auto opened = receive_sealed_packet(l.rx, MutableByteSpan(d).subspan(18));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.stream_seq, 2u);

  // Largest packet behind a routing header: one buffer, no copy.
  Bytes big(kMaxChunk, 1);
  const ByteSpan one[] = {big};
  // The packet limit does not include the routing header: 18 + 8192 = 8210 bytes.
  EXPECT_EQ(l.tx.build_subprotocol_routed(route, 1, 0, one, 0, 1).size(), 18u + kMaxPacket);

  PacketBuilder keyless;
  const auto hs_route = RoutingHeader::originate(1, 2, kHandshakeTtl);
  Bytes hs = bytes_of(write_handshake_packet(keyless, &hs_route, Bytes(56, 9)));
  ASSERT_EQ(hs.size(), 18u + 68 + 56);
  EXPECT_EQ(RoutingHeader::read(hs)->ttl, 16);
  EXPECT_EQ(PacketHeader::decode(hs.data() + 18).flags, packet_flags::kHandshake);
}

TEST(PacketBuilder, HeartbeatsShareTheCounterAndOpen) {
  Link l;
  l.tx.build(1, 0, std::span<const ByteSpan>(), 0);  // counter 0
  // A heartbeat is a header and a tag over an empty body. It draws from the same counter as data
  // packets because both use the same key, and a nonce must never repeat under one key.
  auto hb = l.tx.build_heartbeat();                   // counter 1
  auto h = PacketHeader::decode(hb.data());
  EXPECT_EQ(h.flags, packet_flags::kHeartbeat);
  EXPECT_EQ(h.nonce_counter, 1u);
  EXPECT_EQ(h.session_id, kSession);
  EXPECT_EQ(h.session_fold, session_fold(kSession));
  EXPECT_EQ(h.payload_len | h.event_count, 0);
  EXPECT_TRUE(verify_heartbeat(l.rx, hb));
  EXPECT_FALSE(verify_heartbeat(l.rx, hb));  // replay
  // Carries counter 2, which the three refusals below must not mark as seen; otherwise the last
  // check on this same heartbeat would fail as a replay.
  auto hb2 = l.tx.build_heartbeat();
  EXPECT_FALSE(verify_heartbeat(l.rx, ByteSpan(hb2.data(), 83)));  // 15 bytes after the header
  Bytes longer(hb2.begin(), hb2.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_heartbeat(l.rx, longer));  // 17 bytes
  auto bad = hb2;
  // Byte 70 lies in the tag, which fills bytes 68 to 83. The change is made to a copy so that hb2
  // stays valid.
  bad[70] ^= 1;
  EXPECT_FALSE(verify_heartbeat(l.rx, bad));
  hb2[6] = 0x99;  // byte 6 is outside the tag
  EXPECT_TRUE(verify_heartbeat(l.rx, hb2));
}

TEST(PacketBuilder, ConcurrentBuildersNeverShareACounter) {
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  constexpr int kThreads = 4, kPerThread = 2000;
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread owns its builder; the counter is all they share.
      PacketBuilder b(secret_of(7), counter, kSession);
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth packet is a heartbeat, so both kinds compete for counter values.
        if (i % 10 == 0) {
          seen[t].push_back(PacketHeader::decode(b.build_heartbeat().data()).nonce_counter);
        } else {
          seen[t].push_back(
              PacketHeader::decode(b.build(1, i, std::span<const ByteSpan>(), 0).data())
                  .nonce_counter);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // 8000 distinct values with 7999 as the highest means that each number from 0 to 7999 was used
  // exactly once.
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kPerThread - 1});
}

TEST(SessionCipher, ConcurrentOpensOnOneSession) {
  Link l;
  // Fewer packets than the replay window holds, so arrival order cannot matter.
  constexpr int kThreads = 6, kPerThread = 170;
  std::vector<Bytes> packets;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // Sizes run from 100 to 149 bytes, and the fill is i modulo 256, so a mixed-up buffer would
    // show.
    Bytes ev(100 + i % 50, static_cast<uint8_t>(i));
    ByteSpan one[] = {ev};
    packets.push_back(bytes_of(l.tx.build(1, i, one, 0)));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes packets t, t + 6, t + 12 and so on. No two threads get the same buffer,
      // which matters because opening writes into it; the cipher is what they share.
      for (int i = t; i < kThreads * kPerThread; i += kThreads) {
        auto r = receive_sealed_packet(l.rx, packets[i]);
        // Index 4 is the first event byte, after the 4-byte prefix. Successes are counted in an
        // atomic and checked once, after the join.
        if (r.ok() && r->plaintext[4] == static_cast<uint8_t>(i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
}

TEST(PacketBuilder, SealedPacketOpensWithPythonCryptography) {
  Link l;
  l.tx.set_origin_hash(77);
  l.tx.build(1, 0, std::span<const ByteSpan>(), 0);  // move the counter off 0
  Bytes pkt = bytes_of(l.tx.build_subprotocol(0x0C00, 42, {as_bytes("hello"), as_bytes("mesh")},
                                              packet_flags::kOpenMarker, 0x0C00));
  nlohmann::json in = {{"key", hex_encode(secret_of(7).span())}, {"packet", hex_encode(pkt)}};
  // The script rebuilds the associated data by itself, without our helpers: the header minus bytes
  // 12 to 23, with byte 6 zeroed, 56 bytes in all. The nonce is read from the 12 bytes left out.
  const std::string code = R"(
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
cfg = json.load(sys.stdin)
p = bytes.fromhex(cfg["packet"])
hdr, body = p[:68], p[68:]
aad = bytearray(hdr[:12] + hdr[24:68])
aad[6] = 0
nonce = hdr[12:24]  # the sender writes its prefix and counter there
print(ChaCha20Poly1305(bytes.fromhex(cfg["key"])).decrypt(nonce, body, bytes(aad)).hex())
)";
  std::string out = test::run_python(code, in.dump());
  // Little-endian length 5 and "hello", then length 4 and "mesh"; the line break comes from print.
  EXPECT_EQ(out, "0500000068656c6c6f040000006d657368\n");
}

}  // namespace
}  // namespace packet_builder_test
}  // namespace zev

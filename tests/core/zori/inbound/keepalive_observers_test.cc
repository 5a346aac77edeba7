/*
 * Pins the wire form of the rendezvous keep-alive and the matching rules of its observers. An
 * observer is looked up by source address first and then by sender id; a match on both hands the
 * message to the receiver and disarms it. Log capture starts after arming, so the counts cover
 * on_keepalive.
 */
#include "core/zori/inbound/keepalive_observers.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace zev {
namespace {

// Same host, different port: a lookup that ignored the port would confuse the two.
const PeerAddr kFrom = PeerAddr::udp(SocketAddr::v4_loopback(7000));
const PeerAddr kOther = PeerAddr::udp(SocketAddr::v4_loopback(7001));

TEST(RendezvousKeepAlive, CodecIsFourteenBytesWithTheTag) {
  RendezvousKeepAlive k{0x0102030405060708ULL, 0xAABBCCDD};
  auto b = k.encode();
  // Two tag bytes, then sender (8) and value (4), both little-endian: 2 + 8 + 4 = 14.
  const ByteArray<14> golden = {0x50, 0x48, 0x08, 0x07, 0x06, 0x05, 0x04,
                                0x03, 0x02, 0x01, 0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(b, golden);
  auto d = RendezvousKeepAlive::decode(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sender, k.sender);
  EXPECT_EQ(d->value, k.value);
  Bytes longer(b.begin(), b.end());
  longer.push_back(0);
  EXPECT_FALSE(RendezvousKeepAlive::decode(longer));
  Bytes wrong_tag(b.begin(), b.end());
  // The length is still 14 here, so only the tag can cause the refusal.
  wrong_tag[0] = 0x51;
  EXPECT_FALSE(RendezvousKeepAlive::decode(wrong_tag));
}

TEST(KeepAliveObservers, CompletesOnceForTheAwaitedSenderOnly) {
  KeepAliveObservers obs;
  auto rx = obs.arm(kFrom, 42);
  LogCapture logs;

  obs.on_keepalive({43, 0}, kFrom);  // wrong sender: stays armed
  EXPECT_EQ(obs.armed(), 1u);
  EXPECT_FALSE(rx.try_recv().ok());
  ASSERT_EQ(logs.size(), 1u);
  auto rec = logs.records()[0];
  EXPECT_EQ(rec.message,
            "rendezvous: keep-alive from an armed source but the sender id does not match the "
            "awaited counterpart; observer left armed");
  EXPECT_EQ(rec.field("expected_sender"), "0x2a");
  EXPECT_EQ(rec.field("claimed_sender"), "0x2b");

  // Value 9 differs from the rejected message's 0, so the receiver must hold this one.
  obs.on_keepalive({42, 9}, kFrom);
  EXPECT_EQ(obs.armed(), 0u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->sender, 42u);
  EXPECT_EQ(got->value, 9u);

  // A second keep-alive finds nothing armed: only the debug line.
  logs.clear();
  obs.on_keepalive({42, 9}, kFrom);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("armed"), "0");
}

TEST(KeepAliveObservers, NoObserverLineListsTheArmedAddresses) {
  KeepAliveObservers obs;
  auto rx = obs.arm(kOther, 1);
  LogCapture logs;
  // Sender 5 is not the awaited 1 either, but the address misses first, so no mismatch is
  // reported.
  obs.on_keepalive({5, 0}, kFrom);
  ASSERT_EQ(logs.size(), 1u);
  auto rec = logs.records()[0];
  EXPECT_EQ(rec.message,
            "rendezvous: keep-alive arrived with no observer armed for its source address — the "
            "train landed from an addr other than the reflex the coordinator named");
  EXPECT_EQ(rec.level, LogLevel::Debug);
  EXPECT_EQ(rec.field("armed"), "1");
  EXPECT_EQ(rec.field("armed_addrs"), debug(std::vector<PeerAddr>{kOther}));
  EXPECT_EQ(obs.armed(), 1u);
}

}  // namespace
}  // namespace zev

/*
 * Checks how reflex replies meet the probes that wait for them. A waiter is stored in the node's
 * reflex_probe_waiters under the peer's id, and handle_reflex_packet passes the decoded address
 * through its oneshot channel and removes it. The last test runs probe_peer_reflex for peers it
 * cannot probe and expects an error with no waiter left behind.
 */
#include "core/nat/reflex.h"

#include <gtest/gtest.h>

#include "core/nat/reflex_address.h"
#include "nat_test_support.h"
#include "support/runtime_support.h"
#include "support/addr.h"

namespace zev {
namespace {

using testing::addr;

Bytes reply_bytes(const char* a) {
  auto e = encode_reflex_address(addr(a));
  return Bytes(e.begin(), e.end());
}

struct ReflexTest : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(1);
  nat_test::NatFixture f{*rt};
  // Registers the waiter by hand, so the reply handler can be tested without sending a probe; the
  // caller keeps the receiving end.
  OneshotReceiver<SocketAddr> wait_for(NodeId peer, uint64_t probe) {
    auto ch = oneshot<SocketAddr>();
    f.node.nat->reflex_probe_waiters.insert(peer, ReflexProbeWaiter{probe, std::move(ch.sender)});
    return std::move(ch.receiver);
  }
};

TEST_F(ReflexTest, RepliesCompleteTheWaitingProbeOnce) {
  auto rx = wait_for(5, 1);
  Bytes bad_family = reply_bytes("203.0.113.5:4000");
  bad_family[0] = 5;
  Bytes padded = reply_bytes("203.0.113.5:4000");
  padded[9] = 0xEE;  // IPv4 padding is ignored
  // Bytes(18, 4) is 18 bytes of value 4, so its family byte reads as IPv4 and the length alone is
  // wrong; 19 is the accepted size.
  const std::vector<Bytes> dropped = {bad_family, Bytes(18, 4), Bytes(20, 4), Bytes(1, 4)};
  for (const Bytes& b : dropped) handle_reflex_packet(f.node, 5, {ByteSpan(b)});
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_TRUE(f.node.nat->reflex_probe_waiters.contains(5));
  // Sender 0: the whole packet is ignored.
  handle_reflex_packet(f.node, 0, {ByteSpan(padded)});
  EXPECT_TRUE(f.node.nat->reflex_probe_waiters.contains(5));
  // Another peer's reply does not complete this probe.
  handle_reflex_packet(f.node, 6, {ByteSpan(padded)});
  EXPECT_TRUE(f.node.nat->reflex_probe_waiters.contains(5));

  const Bytes second = reply_bytes("198.51.100.1:1");
  // Both replies are valid, but the first uses up the waiter, so the second must not replace the
  // address already delivered.
  handle_reflex_packet(f.node, 5, {ByteSpan(padded), ByteSpan(second)});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, addr("203.0.113.5:4000"));
  EXPECT_FALSE(f.node.nat->reflex_probe_waiters.contains(5));
}

TEST_F(ReflexTest, ProbesFailWithoutADirectPathOrAnOwner) {
  // A relayed peer and a peer nobody owns the address of.
  f.node.sessions->peers->insert(
      7, PeerEntry{PeerPath::direct(PeerAddr::relayed(addr("10.0.0.9:1"), 2)), nullptr, 7, {},
                   std::nullopt, std::nullopt});
  f.add_peer(8, addr("10.0.0.8:1"));
  f.node.sessions->addr_owners->remove(PeerAddr::udp(addr("10.0.0.8:1")));
  for (NodeId peer : {NodeId{7}, NodeId{8}, NodeId{9}}) {
    SCOPED_TRACE(peer);
    auto r = rt->block_on([&]() -> asio::awaitable<Result<SocketAddr, std::string>> {
      co_return co_await probe_peer_reflex(f.node, peer);
    });
    // The outer result belongs to block_on and must succeed; the inner one is the probe's own and
    // must fail.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok());
    EXPECT_FALSE(f.node.nat->reflex_probe_waiters.contains(peer));
  }
}

}  // namespace
}  // namespace zev

#include "core/rpc/call_rpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/zori/node.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/installed_peer.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

TEST(CallRpc, TraceHeadersAndCallIds) {
  auto h = build_trace_headers({"00-abc-01", ""});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "traceparent");
  h = build_trace_headers({"", "k=v"});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].value.empty());
  EXPECT_EQ(h[1].name, "tracestate");

  std::set<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = next_call_id();
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(CallRpc, DeadlinesBecomeWallTime) {
  ManualClock clock{Instant{} + std::chrono::hours(1),
                    WallTime(std::chrono::nanoseconds(5'000'000'000))};
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() + std::chrono::seconds(2)), 7'000'000'000u);
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() - std::chrono::seconds(2)), 3'000'000'000u);
  EXPECT_EQ(deadline_to_wall_ns(clock, clock.now() - std::chrono::seconds(9)), 0u);
}

// A target reached through a hub cannot be heard while the hub is away:
// it is not silent while this node holds no session with the hub, and its
// silence counts from the session made with the hub when the hub came
// back, so a call does not give it up for a silence a hub restart made. A
// target heard straight, or through a hub whose session is older than
// what was last heard, is silent since it was last heard.
TEST(CallRpcSilence, ATargetBehindAHubIsSilentOnlySinceItsHubsSession) {
  enum class Way : uint8_t { Straight, NextHop, RoutingHeader };
  struct Row {
    const char* name;
    Way way;
    bool hub_session;    // the node holds a session with the hub at all
    bool hub_made_again;  // at 6 s, as after the hub's restart
    bool heard_at_9s;
    Duration want;  // at 11 s
  };
  const Row rows[] = {
      {"straight to the target", Way::Straight, true, true, false, 11s},
      {"through a hub that stayed", Way::NextHop, true, false, false, 11s},
      {"through a hub made again", Way::NextHop, true, true, false, 5s},
      {"by routing header through a hub made again", Way::RoutingHeader, true, true, false, 5s},
      {"through a hub this node holds no session with", Way::NextHop, false, false, false, 0s},
      {"heard since the hub was made again", Way::NextHop, true, true, true, 2s},
  };
  const NodeId hub = 0x50;
  const NodeId target = 0x77;
  const PeerAddr hub_addr = PeerAddr::udp(SocketAddr::v4_loopback(4100));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    std::unique_ptr<Runtime> rt = testing::make_runtime();
    std::shared_ptr<ZoriNode> node = testing::node_on_clock(*rt, clock);
    ASSERT_TRUE(node);
    testing::InstalledPeer hub_end{hub, clock};
    testing::InstalledPeer target_end{target, clock};
    EXPECT_EQ(audible_silence(*node, target), std::nullopt);

    if (row.hub_session) (void)hub_end.handshake(*node);
    switch (row.way) {
      case Way::Straight:
        (void)target_end.handshake(
            *node, PeerPath::forwarded(std::nullopt, PeerAddr::udp(SocketAddr::v4_loopback(4200)), false));
        break;
      case Way::NextHop:
        (void)target_end.handshake(*node, PeerPath::forwarded(hub, hub_addr, true));
        break;
      case Way::RoutingHeader:
        (void)target_end.handshake(*node, PeerPath::forwarded(std::nullopt, hub_addr, true));
        break;
    }
    clock.advance(6s);
    if (row.hub_made_again) (void)hub_end.handshake(*node);
    clock.advance(3s);
    if (row.heard_at_9s) {
      ASSERT_TRUE(target_end.heard(*node));
    }
    clock.advance(2s);
    EXPECT_EQ(audible_silence(*node, target), std::optional<Duration>(row.want));
  }
}

}  // namespace
}  // namespace zev

// A device that crashed comes back: the hub in this process on a manual
// clock, the device a second copy of this test program, killed and started
// again under the same identity. The hub's old session still holds the
// device's subscription stream; once the failure detector has given the
// device up, the restarted one must get in at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/self_child.h"
#include "core/zori/test_inbound_support.h"
#include "wire/control_send.h"
#include "core/zori/zori_test_support.h"

namespace zev {
namespace crashed_peer_process_test {
namespace {

using zori_test::kUntappedProofsSubprotocol;
using zori_test::loopback_config;
using zori_test::make_runtime;

constexpr uint8_t kPskFill = 0x62;
constexpr uint8_t kDeviceSeed = 0x5D;
// A channel-data stream, as a subscription leaves on the hub's session.
constexpr StreamId kSubscriptionStream = 0x2000000000000007ULL;

EntityKeypair device_key() {
  ByteArray<32> seed;
  seed.fill(kDeviceSeed);
  return EntityKeypair::from_secret(seed);
}

// The device: attaches to the hub named in its environment, proves its
// entity there as a joined device does, then prints what the hub sends.
TEST(CrashedPeerChild, DISABLED_Device) {
  const char* hub = std::getenv("ZEV_CRASHED_PEER_HUB");
  if (hub == nullptr) GTEST_SKIP();
  std::istringstream in(hub);
  uint16_t port = 0;
  NodeId hub_id = 0;
  std::string key_hex;
  in >> port >> hub_id >> key_hex;
  auto key = hex_decode(key_hex);
  ASSERT_TRUE(key.ok() && key->size() == 32);
  ByteArray<32> hub_key;
  std::copy(key->begin(), key->end(), hub_key.begin());

  auto rt = make_runtime();
  auto built = rt->block_on(ZoriNode::build(device_key(), loopback_config(kPskFill)));
  ASSERT_TRUE(built.ok() && built->ok());
  std::shared_ptr<ZoriNode> node = std::move(*built).value();
  auto started = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(started.ok() && started->ok());
  auto inbound = zori_test::TestInbound::start(node, kUntappedProofsSubprotocol);
  auto connected = rt->block_on(node->connect_via(PeerAddr::udp(SocketAddr::v4_loopback(port)), hub_key, hub_id));
  ASSERT_TRUE(connected.ok());
  if (!connected->ok()) {
    std::cout << "REFUSED " << connected->error().message() << std::endl;
    return;
  }
  auto proven = rt->block_on(node->prove_identity(hub_id));
  ASSERT_TRUE(proven.ok());
  if (!proven->ok()) {
    std::cout << "REFUSED " << proven->error().message() << std::endl;
    return;
  }
  std::cout << "ATTACHED" << std::endl;
  for (;;) {
    auto p = inbound->next(std::chrono::seconds(60));
    if (!p) break;
    if (p->events.empty()) continue;
    std::cout << "GOT " << std::string(p->events[0].begin(), p->events[0].end()) << std::endl;
  }
}

class Device : public testing::SelfChild {
 public:
  explicit Device(const std::string& hub)
      : SelfChild("CrashedPeerChild.DISABLED_Device", {{"ZEV_CRASHED_PEER_HUB", hub}}) {}
  // ATTACHED, or what refused it.
  std::string outcome() {
    auto line = next_line([](const std::string& l) { return l == "ATTACHED" || l.starts_with("REFUSED "); },
                          std::chrono::seconds(40));
    return line.value_or("no answer");
  }
  bool got(const std::string& text) {
    return next_line([&](const std::string& l) { return l == "GOT " + text; }, std::chrono::seconds(20))
        .has_value();
  }
};

void send_text(Runtime& rt, ZoriNode& hub, NodeId to, const std::string& text) {
  auto r = rt.block_on(send_subprotocol_frame(*hub.control_egress(), to, kUntappedProofsSubprotocol,
                                              Bytes(text.begin(), text.end())));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
}

TEST(CrashedPeerProcess, ADeviceGivenUpGetsBackInAtOnceThoughItsSessionWasBusy) {
  auto rt = make_runtime();
  ManualClock clock;
  NodeEnvironment env;
  env.clock = &clock;
  auto hub = zori_test::build_node(*rt, loopback_config(kPskFill), std::move(env));
  ASSERT_TRUE(hub);
  auto started = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(hub);
  });
  ASSERT_TRUE(started.ok() && started->ok());
  const std::string hub_line = std::to_string(hub->local_addr().port) + " " + std::to_string(hub->node_id()) +
                               " " + hex_encode(hub->noise_public_key());
  const NodeId device = device_key().node_id();

  Device first(hub_line);
  ASSERT_TRUE(first.running());
  ASSERT_EQ(first.outcome(), "ATTACHED");
  auto entry = hub->sessions().get_by_node(device);
  ASSERT_TRUE(entry);
  const SessionId crashed_session = entry->session->session_id();
  entry->session->streams().peer_stream(kSubscriptionStream, true);
  entry.reset();
  send_text(*rt, *hub, device, "before");
  ASSERT_TRUE(first.got("before"));
  first.kill_now();

  // The device stays down past the give-up: three session timeouts of
  // silence and the next liveness pass.
  const Duration timeout = hub->config().session_timeout.to_runtime();
  const Duration beat = hub->config().heartbeat_interval.to_runtime();
  // The liveness loop may still be in its pass when the clock moves, and
  // then sleeps a beat past a clock that stands still: the clock moves on a
  // beat at a time until a pass has found the device dead, far from the
  // eviction at thirty session timeouts.
  const auto dead = [&] { return hub->egress()->detector->state(device) == PeerLiveness::Dead; };
  clock.advance(timeout * 3 + beat);
  for (int step = 0; step < 40 && !testing::eventually(dead, std::chrono::milliseconds(250)); ++step) {
    clock.advance(beat);
  }
  ASSERT_TRUE(dead());
  auto held = hub->sessions().get_by_node(device);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->session->session_id(), crashed_session);  // still in the table, still busy
  held.reset();

  // Started again with the hub's clock standing still: in at once.
  Device again(hub_line);
  ASSERT_TRUE(again.running());
  ASSERT_EQ(again.outcome(), "ATTACHED");
  auto replaced = hub->sessions().get_by_node(device);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->session->session_id(), crashed_session);
  replaced.reset();
  send_text(*rt, *hub, device, "after");
  EXPECT_TRUE(again.got("after"));
  again.kill_now();
  zori_test::shutdown_node(*rt, hub);
}

}  // namespace
}  // namespace crashed_peer_process_test
}  // namespace zev

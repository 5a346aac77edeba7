#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_failure.h"
#include "core/zori/install.h"
#include "core/zori/maintenance.h"
#include "core/zori/peer_session.h"
#include "core/zori/node.h"
#include "core/zori/protected_calls.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;

constexpr const char* kWedged =
    "shutdown: a background task did not exit and could not be cancelled; it is wedged in a "
    "non-cancellable section and shutdown is proceeding without it";

// A sweep that, once asked, holds its worker thread until released: a task
// stuck where neither the shutdown signal nor cancellation reaches it.
class WedgingSweep final : public MaintenanceSweep {
 public:
  std::string_view name() const override { return "wedging"; }
  void sweep(const SweepTime&) override {
    entered.store(true);
    while (!released.load()) std::this_thread::yield();
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

// Polls (real time) until `pred` holds or `limit` passed.
bool polled_within(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void start(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  auto r = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(r.ok() && r->ok());
}

TEST(Shutdown, RetiresSessionsEndsCallsAndStopsTasksPromptly) {
  auto rt = make_runtime();
  ManualClock clock;
  NodeEnvironment env;
  env.clock = &clock;
  auto node = build_node(*rt, loopback_config(), std::move(env));
  ASSERT_TRUE(node);
  start(*rt, node);
  const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(5555));
  for (NodeId peer : {5, 6}) {
    install_session(node->sessions(), peer, PeerPath::forwarded(std::nullopt, addr, false),
                    zori_test::keys_with_id(peer * 100), std::nullopt, std::nullopt);
  }
  auto registry = protected_call_registry(node->instance());
  uint64_t call = registry->register_call({5, 500, std::nullopt});
  LogCapture capture;

  // Nothing is wedged: shutdown completes without the clock moving.
  zori_test::shutdown_node(*rt, node);
  EXPECT_TRUE(node->shutdown_signal()->is_set());
  EXPECT_FALSE(node->router()->dispatch_running.load());
  EXPECT_TRUE(node->kept_tasks().empty());
  for (NodeId peer : {5, 6}) {
    auto s = node->sessions().session_of(peer);
    EXPECT_TRUE(s->retired.load());
    EXPECT_FALSE(s->open.load());
  }
  EXPECT_FALSE(registry->is_active(call));
  EXPECT_EQ(registry->active_calls(), 0u);
  EXPECT_EQ(capture.count(kWedged), 0u);
  // The registry entry stays until the node is dropped.
  EXPECT_EQ(find_protected_call_registry(node->instance()), registry);
  const uint64_t instance = node->instance();
  node.reset();
  EXPECT_EQ(find_protected_call_registry(instance), nullptr);
}

TEST(Shutdown, AWedgedTaskCostsTwoWaitsAndOneWarning) {
  auto rt = make_runtime();
  ManualClock clock;
  auto wedge = std::make_shared<WedgingSweep>();
  NodeEnvironment env;
  env.clock = &clock;
  env.maintenance_sweeps = {wedge};
  ZoriNodeConfig c = loopback_config();
  c.maintenance_interval = WideDuration::from_secs(1);
  auto node = build_node(*rt, std::move(c), std::move(env));
  ASSERT_TRUE(node);
  // A failed assertion must not leave a worker spinning for ever.
  struct Release {
    WedgingSweep& sweep;
    ~Release() { sweep.released.store(true); }
  } release{*wedge};
  start(*rt, node);

  // The sweep's timer may be armed only after a first step on a loaded
  // machine: step the clock until the sweep runs.
  ASSERT_GE(zori_test::settled_sleepers(clock), 1u);
  for (int step = 0; !wedge->entered.load(); ++step) {
    ASSERT_LT(step, 10) << "the sweep never ran";
    clock.advance(std::chrono::seconds(1));
    (void)polled_within(std::chrono::seconds(2), [&] { return wedge->entered.load(); });
  }

  LogCapture capture;
  const size_t before_shutdown = rt->live_tasks();
  auto stopping = spawn(*rt, node->shutdown());
  // The other tasks end at the signal, leaving the wedged one and the
  // shutdown; what sleeps then is the wait for the wedged one, the last task
  // joined. First wait: 2 s for the task to exit by itself.
  ASSERT_TRUE(zori_test::eventually([&] { return rt->live_tasks() == 2; }))
      << "tasks left: " << rt->live_tasks() << " of " << before_shutdown + 1;
  ASSERT_EQ(zori_test::settled_sleepers(clock), 1u);
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(stopping.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  // Second wait: 2 s after the cancellation; nothing else sleeps any more.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(stopping.is_finished());
  clock.advance(std::chrono::seconds(2));
  auto done = stopping.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->ok());

  auto records = capture.records();
  size_t wedged = 0;
  for (const auto& r : records) {
    if (r.message != kWedged) continue;
    ++wedged;
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.field("node"), node_id_text(node->node_id()));
  }
  EXPECT_EQ(wedged, 1u);
  wedge->released.store(true);
}

TEST(Shutdown, DroppingAStartedNodeSignalsItsTasks) {
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config());
  ASSERT_TRUE(node);
  start(*rt, node);
  auto signal = node->shutdown_signal();
  auto cell = node->org_routing_cell();
  auto router = node->router();
  // Once the org routing supervisor has settled, only the drop changes the cell.
  ASSERT_TRUE(zori_test::eventually([&] { return *cell->load() == OrgRoutingStatus::warm(1); }));
  cell->store(OrgRoutingStatus::warm(7));
  node.reset();
  EXPECT_TRUE(signal->is_set());
  EXPECT_EQ(*cell->load(), OrgRoutingStatus::fenced());
  EXPECT_FALSE(router->dispatch_running.load());
}

// Two started nodes on loopback, one attached to the other.
struct DepartingPair {
  std::unique_ptr<Runtime> rt = zori_test::make_runtime();
  std::shared_ptr<ZoriNode> stays;
  std::shared_ptr<ZoriNode> leaves;

  void set_up() {
    stays = zori_test::build_node(*rt, zori_test::loopback_config());
    leaves = zori_test::build_node(*rt, zori_test::loopback_config());
    ASSERT_TRUE(stays && leaves);
    ASSERT_TRUE(zori_test::start_node(*rt, stays));
    ASSERT_TRUE(zori_test::start_node(*rt, leaves));
    auto connected = rt->block_on(leaves->connect_via(PeerAddr::udp(stays->local_addr()),
                                                      stays->noise_public_key(), stays->node_id()));
    ASSERT_TRUE(connected.ok() && connected->ok());
    ASSERT_TRUE(zev::testing::eventually([&] { return stays->sessions().peers->contains(leaves->node_id()); }));
  }
  ~DepartingPair() {
    if (leaves) zori_test::shutdown_node(*rt, leaves);
    if (stays) zori_test::shutdown_node(*rt, stays);
    rt->stop();
  }
  // What the staying node keeps of the leaving one.
  size_t records_of_leaver() const {
    const SessionLayer& layer = stays->sessions();
    const NodeId id = leaves->node_id();
    const EgressNode& e = *stays->egress();
    return layer.peers->contains(id) + layer.peer_addrs->contains(id) + layer.session_index->size() +
           layer.addr_owners->size() + e.detector->entry(id).has_value() + e.routes->get(id).has_value();
  }
};

// A node that shuts down tells its peers: the one it leaves drops its entry
// and everything kept beside it without waiting for the failure detector.
TEST(Shutdown, AShutDownPeerLeavesNothingBehind) {
  DepartingPair p;
  ASSERT_NO_FATAL_FAILURE(p.set_up());
  std::shared_ptr<PeerSession> session = p.stays->sessions().session_of(p.leaves->node_id());
  ASSERT_TRUE(session);
  EXPECT_GT(p.records_of_leaver(), 0u);
  const auto departed = [&] { return p.stays->egress()->liveness->counters->departed.load(); };

  zori_test::shutdown_node(*p.rt, p.leaves);
  ASSERT_TRUE(zev::testing::eventually([&] { return departed() == 1; }));
  EXPECT_EQ(p.records_of_leaver(), 0u);
  EXPECT_TRUE(session->retired.load());
  EXPECT_EQ(p.stays->egress()->detector->tracked_peers(), 0u);
  p.leaves.reset();
  session.reset();
}

// Only the session the peer ended goes, and only once.
TEST(Shutdown, OnlyTheEndedSessionGoes) {
  DepartingPair p;
  ASSERT_NO_FATAL_FAILURE(p.set_up());
  EgressNode& e = *p.stays->egress();
  const NodeId peer = p.leaves->node_id();
  const SessionId current = p.stays->sessions().session_of(peer)->session_id();
  struct Row {
    const char* what;
    NodeId peer;
    SessionId session;
    bool removed;
  };
  const Row rows[] = {
      {"a node with no entry", peer + 1, current, false},
      {"an older session of the peer", peer, current + 1, false},
      {"the peer's session", peer, current, true},
      {"the same again", peer, current, false},
  };
  bool present = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(on_peer_departure(e, r.peer, r.session), r.removed);
    if (r.removed) present = false;
    EXPECT_EQ(p.stays->sessions().peers->contains(peer), present);
  }
  EXPECT_EQ(e.liveness->counters->departed.load(), 1u);
}

// Only one event of exactly 8 bytes is the end of a session; the sender's
// encoding reads back.
TEST(Shutdown, ASessionEndIsOneEventOfEightBytes) {
  auto framed = [](std::initializer_list<Bytes> events) {
    Bytes out;
    for (const Bytes& e : events) {
      uint8_t prefix[4];
      le::store32(prefix, static_cast<uint32_t>(e.size()));
      out.insert(out.end(), prefix, prefix + 4);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  };
  constexpr SessionId kId = 0x1122'3344'5566'7788ull;
  const auto encoded = encode_session_end_event(kId);
  const Bytes event(encoded.begin(), encoded.end());
  Bytes overrun = framed({event});
  overrun[0] = 9;
  struct Row {
    const char* what;
    uint16_t count;
    Bytes payload;
    std::optional<SessionId> ended;
  };
  const Row rows[] = {
      {"the end", 1, framed({event}), kId},
      {"no event", 0, framed({event}), std::nullopt},
      {"two events", 2, framed({event, event}), std::nullopt},
      {"7 bytes", 1, framed({Bytes(event.begin(), event.end() - 1)}), std::nullopt},
      {"9 bytes", 1, framed({Bytes(9, 0x11)}), std::nullopt},
      {"a length past the payload", 1, overrun, std::nullopt},
      {"an empty payload", 1, {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(decode_session_end(r.payload, r.count), r.ended);
  }
}

}  // namespace
}  // namespace zev

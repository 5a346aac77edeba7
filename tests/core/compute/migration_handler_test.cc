#include "core/compute/migration_handler.h"

#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/compute/bindings.h"
#include "core/compute/live_migration.h"
#include "core/rpc/rpc_test_support.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/maintenance.h"
#include "platform/x25519.h"

namespace zev {
namespace migration_handler_test {
namespace {

// Keeps its state as bytes; each event appends its payload and outputs
// "out:" and the payload. A payload "boom" fails.
struct LogDaemon : HostedDaemon {
  explicit LogDaemon(Bytes s, bool stateless = false) : state(std::move(s)), stateless(stateless) {}
  std::string name() const override { return "log"; }
  std::optional<Bytes> snapshot_state() override {
    if (stateless) return std::nullopt;
    return state;
  }
  Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent& e) override {
    const ByteSpan p = e.payload.span();
    const std::string text(p.begin(), p.end());
    if (text == "boom") return err(DaemonHostError::process_failed("boom"));
    state.insert(state.end(), p.begin(), p.end());
    Bytes out = {'o', 'u', 't', ':'};
    out.insert(out.end(), p.begin(), p.end());
    return std::vector<Bytes>{out};
  }
  Bytes state;
  bool stateless;
};

struct LogFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<LogDaemon>(std::move(state)));
  }
};

BufferedEvent event(uint64_t origin, uint64_t seq, std::string_view payload) {
  return BufferedEvent{CausalLink{origin, 0, seq, 0},
                       SharedBytes::copy_of(ByteSpan(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())),
                       1000 + seq};
}

Bytes encoded(uint64_t origin, MigrationMessage::Body body) {
  return MigrationMessage{origin, std::move(body)}.encode().value();
}

MigrationMessage decoded(const MigrationSend& s) { return MigrationMessage::decode(s.message).value(); }

struct Node {
  Node(NodeId id, Clock& clock, PeerScope policy)
      : daemons(std::make_shared<DaemonRegistry>(clock)),
        factories(std::make_shared<DaemonFactoryRegistry>()),
        handler(MigrationHandlerSettings{id, std::move(policy)}, clock, daemons, factories, hooks_for(id)) {}
  MigrationHooks hooks_for(NodeId) {
    MigrationHooks h;
    h.on_failed = [this](uint64_t, const MigrationFailureReason& r) { failures.push_back(r.display()); };
    return h;
  }
  std::shared_ptr<DaemonRegistry> daemons;
  std::shared_ptr<DaemonFactoryRegistry> factories;
  std::vector<std::string> failures;
  MigrationHandler handler;
};

// Three nodes and a dispatcher that delivers every message in order, feeding
// a node's messages to itself straight back.
class MigrationMesh : public ::testing::Test {
 protected:
  static constexpr NodeId kA = 0xA1, kB = 0xB2, kC = 0xC3;

  MigrationMesh() {
    for (NodeId id : {kA, kB, kC}) nodes_.emplace(id, std::make_unique<Node>(id, clock_, PeerScope{PeerScope::AnyAdmittedPeer{}}));
  }
  Node& node(NodeId id) { return *nodes_.at(id); }

  // Hosts the daemon on `at`: state, head at `seq` with a payload, one
  // binding.
  uint64_t host_daemon(NodeId at, Bytes state, uint64_t seq = 11, bool stateless = false,
                       Bytes head_payload = {'h', 'e', 'a', 'd'}) {
    auto host = std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(std::move(state), stateless),
                                             identity_.clone());
    host->head = CausalLink{origin(), 0x5, seq, 0x77};
    host->head_payload = std::move(head_payload);
    host->bindings[{0x99, "orders"}] = Bytes{1, 2};
    EXPECT_TRUE(node(at).daemons->register_host(origin(), std::move(host)).ok());
    return origin();
  }
  void allow_restore(NodeId at, std::optional<NodeId> orchestrator = std::nullopt) {
    node(at).factories->register_factory(
        origin(), DaemonFactoryRegistration{std::make_shared<LogFactory>(), orchestrator,
                                            make_keypair_handle(identity_.clone())});
  }
  uint64_t origin() const { return identity_.origin_hash(); }

  void send(NodeId from, const MigrationSends& sends) {
    for (const MigrationSend& s : sends) queue_.push_back({from, s.to, s.message});
  }
  // Delivers until the queue is empty or `stop` holds before a delivery.
  void run(const std::function<bool()>& stop = {}) {
    for (int steps = 0; !queue_.empty() && steps < 10000; ++steps) {
      if (stop && stop()) return;
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      auto out = node(p.to).handler.handle(p.bytes, p.from);
      if (!out.ok()) {
        errors_.push_back(node_id_text(p.to) + ": " + out.error().message());
        continue;
      }
      send(p.to, out.value());
    }
  }
  // The next message waiting for `to`, by kind.
  bool waiting(NodeId to, size_t kind) const {
    for (const Pending& p : queue_) {
      if (p.to == to && MigrationMessage::decode(p.bytes).value().body.index() == kind) return true;
    }
    return false;
  }

  struct Pending {
    NodeId from;
    NodeId to;
    Bytes bytes;
  };
  ManualClock clock_;
  EntityKeypair identity_ = EntityKeypair::generate();
  std::map<NodeId, std::unique_ptr<Node>> nodes_;
  std::deque<Pending> queue_;
  std::vector<std::string> errors_;
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// A daemon moves with its state, bindings and chain; the events it took
// between its snapshot and the cutover are all replayed on the target, and
// the target extends the chain exactly as the source would have, also from
// a genesis head, whose empty payload the snapshot leaves out.
TEST_F(MigrationMesh, DaemonMovesWithEveryRoleLayout) {
  struct Case {
    const char* name;
    NodeId o, s, t;
    uint64_t head_seq = 11;
    Bytes head_payload = {'h', 'e', 'a', 'd'};
  };
  const Case cases[] = {{"orchestrator is the source", kA, kA, kB},
                        {"orchestrator is the target", kB, kA, kB},
                        {"three nodes", kC, kA, kB},
                        {"from genesis", kA, kA, kB, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_ = EntityKeypair::generate();
    const Bytes state = pattern(14001);  // three chunks
    const uint64_t o = host_daemon(c.s, state, c.head_seq, false, c.head_payload);
    allow_restore(c.t);
    const uint64_t first = c.head_seq + 1, second = c.head_seq + 2;

    // The chain the source would have grown from its head.
    CausalLink expected = CausalLink{o, 0x5, c.head_seq, 0x77};
    Bytes payload = c.head_payload;
    std::map<OriginHash, uint64_t> horizon;
    for (uint64_t seq : {first, second}) {
      horizon[o] = seq;
      expected = next_chain_link(expected, payload, horizon_bloom(horizon));
      payload = Bytes{'o', 'u', 't', ':', static_cast<uint8_t>('0' + seq % 10)};
    }

    send(c.o, node(c.o).handler.start(o, c.s, c.t).value());
    // The daemon keeps running until the cutover: two more events.
    run([&] { return waiting(c.s, 4); });
    ASSERT_TRUE(node(c.s).handler.is_source(o));
    ASSERT_TRUE(node(c.s).handler.buffer_source_event(o, event(o, first, std::string(1, char('0' + first % 10)))).ok());
    ASSERT_TRUE(node(c.s).handler.buffer_source_event(o, event(o, second, std::string(1, char('0' + second % 10)))).ok());
    run();

    EXPECT_EQ(errors_, std::vector<std::string>{});
    EXPECT_FALSE(node(c.s).daemons->contains(o));
    std::shared_ptr<DaemonHost> moved = node(c.t).daemons->get(o);
    ASSERT_NE(moved, nullptr);
    {
      std::lock_guard hold(moved->lock);
      Bytes expected_state = state;
      expected_state.push_back(static_cast<uint8_t>('0' + first % 10));
      expected_state.push_back(static_cast<uint8_t>('0' + second % 10));
      EXPECT_EQ(std::static_pointer_cast<LogDaemon>(moved->daemon)->state, expected_state);
      EXPECT_EQ(moved->head, expected);
      EXPECT_EQ(moved->head_payload, payload);
      EXPECT_EQ(moved->bindings, (BindingLedger{{{0x99, "orders"}, Bytes{1, 2}}}));
      EXPECT_EQ(moved->keypair.entity_id(), identity_.entity_id());
      EXPECT_EQ(moved->events_processed, 2u);
    }
    for (NodeId n : {kA, kB, kC}) EXPECT_TRUE(node(n).handler.idle()) << node_id_text(n);
    ASSERT_TRUE(node(c.t).handler.activated(o).has_value());
    EXPECT_EQ(node(c.t).handler.activated(o)->replayed_seq, second);
    EXPECT_EQ(node(c.t).handler.activated(o)->principal, c.o);
    EXPECT_FALSE(node(c.t).factories->with(o, [](const DaemonFactoryRegistration&) { return true; }));
    (void)node(c.t).daemons->unregister(o);
  }
}

// Moving a daemon to the node it runs on fails cleanly: the daemon keeps
// running there and no record is left.
TEST_F(MigrationMesh, MoveOntoItselfLeavesTheDaemonInPlace) {
  const uint64_t o = host_daemon(kA, pattern(100));
  allow_restore(kA);
  send(kA, node(kA).handler.start(o, kA, kA).value());
  run();
  EXPECT_TRUE(node(kA).daemons->contains(o));
  EXPECT_TRUE(node(kA).handler.idle());
  ASSERT_EQ(node(kA).failures.size(), 1u);
  EXPECT_NE(node(kA).failures[0].find("already registered"), std::string::npos) << node(kA).failures[0];
}

// A source that orchestrates takes its own chunks in the same step: a
// snapshot of any size leaves as chunks for the target, none as loopbacks
// (which the arm bounds per received message).
TEST_F(MigrationMesh, OrchestratingSourceForwardsEveryChunkAtOnce) {
  const uint64_t o = host_daemon(kA, pattern(40 * 7000));
  const MigrationSends take = node(kA).handler.start(o, kA, kB).value();
  ASSERT_EQ(take.size(), 1u);
  EXPECT_EQ(take[0].to, kA);
  const MigrationSends chunks = node(kA).handler.handle(take[0].message, kA).value();
  EXPECT_EQ(chunks.size(), 41u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].to, kB);
    EXPECT_EQ(std::get<MigrationMessage::SnapshotReady>(decoded(chunks[i]).body).chunk_index, i);
  }
  EXPECT_EQ(node(kA).handler.orchestrator(o)->phase, MigrationPhase::Transfer);
}

// Lends its state and counts the copies asked of it.
struct LendingDaemon : HostedDaemon {
  explicit LendingDaemon(Bytes s) : state(std::make_shared<const Bytes>(std::move(s))) {}
  std::string name() const override { return "lending"; }
  std::optional<Bytes> snapshot_state() override {
    ++copies;
    return *state;
  }
  std::shared_ptr<const Bytes> shared_state() override { return state; }
  std::shared_ptr<const Bytes> state;
  int copies = 0;
};

// A daemon that lends its state is not asked for a copy; its chunks reach
// the target byte for byte, whoever orchestrates, and the daemon's buffer is
// its own again once the move is over.
TEST_F(MigrationMesh, ALentStateMovesWithoutACopy) {
  struct Case {
    const char* name;
    NodeId o, s, t;
  };
  const Case cases[] = {{"orchestrator is the source", kA, kA, kB}, {"all distinct", kC, kA, kB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_ = EntityKeypair::generate();
    const Bytes state = pattern(3 * 7000 + 5);
    auto daemon = std::make_shared<LendingDaemon>(state);
    ASSERT_TRUE(node(c.s).daemons->register_host(origin(), std::make_shared<DaemonHost>(daemon, identity_.clone())).ok());
    allow_restore(c.t);
    send(c.o, node(c.o).handler.start(origin(), c.s, c.t).value());
    run();
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    std::shared_ptr<DaemonHost> moved = node(c.t).daemons->get(origin());
    ASSERT_NE(moved, nullptr);
    {
      std::lock_guard hold(moved->lock);
      EXPECT_EQ(std::static_pointer_cast<LogDaemon>(moved->daemon)->state, state);
    }
    EXPECT_EQ(daemon->copies, 0);
    EXPECT_EQ(*daemon->state, state);
    EXPECT_EQ(daemon->state.use_count(), 1);
    for (NodeId n : {kA, kB, kC}) EXPECT_TRUE(node(n).handler.idle()) << node_id_text(n);
    (void)node(c.t).daemons->unregister(origin());
  }
}

// On the node's path a source's chunks leave as one run that makes each
// message when the sender takes it, the same messages `handle` gives; a move
// that ended meanwhile sends nothing more.
TEST_F(MigrationMesh, ChunksAreMadeAsTheyLeaveAndStopWithTheMove) {
  const uint64_t o = host_daemon(kA, pattern(3 * 7000));
  const Bytes take = encoded(o, MigrationTakeSnapshot{kB});
  const MigrationSends listed = node(kA).handler.handle(take, kC).value();
  ASSERT_EQ(listed.size(), 4u);
  // Written straight into the stream's buffers, the chunks still read back
  // as the snapshot (the last one short).
  Bytes whole;
  for (uint32_t i = 0; i < listed.size(); ++i) {
    const MigrationMessage m = decoded(listed[i]);
    const auto& ready = std::get<MigrationMessage::SnapshotReady>(m.body);
    EXPECT_EQ(ready.chunk_index, i);
    EXPECT_EQ(ready.total_chunks, listed.size());
    whole.insert(whole.end(), ready.chunk.begin(), ready.chunk.end());
  }
  EXPECT_LT(std::get<MigrationMessage::SnapshotReady>(decoded(listed[3]).body).chunk.size(), kMaxSnapshotChunkSize);
  std::optional<DaemonSnapshot> sent = DaemonSnapshot::from_bytes(whole);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, pattern(3 * 7000));
  node(kA).handler.peer_lost(kC);
  ASSERT_FALSE(node(kA).handler.is_source(o));

  Result<MigrationSends, std::string> lazy = node(kA).handler.handle_event(take, kC);
  ASSERT_TRUE(lazy.ok()) << lazy.error();
  ASSERT_EQ(lazy.value().size(), 1u);
  const MigrationSend& run = lazy.value()[0];
  EXPECT_EQ(run.to, kC);
  ASSERT_TRUE(run.run);
  EXPECT_EQ(run.run->remaining(), 4u);
  std::optional<SharedBytes> first = run.run->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to_bytes(), listed[0].message);
  EXPECT_EQ(run.run->remaining(), 3u);
  // The orchestrator lost: the source record ends, and so does the run.
  node(kA).handler.peer_lost(kC);
  EXPECT_FALSE(run.run->next());
  EXPECT_EQ(run.run->remaining(), 0u);
  EXPECT_TRUE(node(kA).daemons->contains(o));
}

TEST_F(MigrationMesh, SourceRefusalsAndRetry) {
  Node strict(0xD4, clock_, PeerScope{PeerScope::LocalOnly{}});
  auto host = std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(Bytes{1}), identity_.clone());
  ASSERT_TRUE(strict.daemons->register_host(origin(), host).ok());
  const Bytes take = encoded(origin(), MigrationTakeSnapshot{kB});

  // Under LocalOnly a peer's order is answered with a refusal.
  auto refused = strict.handler.handle(take, kA).value();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].to, kA);
  EXPECT_EQ(std::get<MigrationMessage::MigrationFailed>(decoded(refused[0]).body).reason.message,
            "migration refused: node 0xa1 is not an authorized orchestrator for this node");
  EXPECT_FALSE(strict.handler.is_source(origin()));

  // This node itself may; a second order while it migrates changes nothing.
  auto chunks = strict.handler.handle(take, 0xD4).value();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(strict.handler.handle(take, 0xD4).error(), MigrationError::already_migrating(origin()));
  EXPECT_TRUE(strict.daemons->contains(origin()));

  // The cutover comes only from the orchestrator that ordered the snapshot.
  const Bytes cutover = encoded(origin(), MigrationMessage::CutoverNotify{kB});
  EXPECT_EQ(strict.handler.handle(cutover, kB).error(), MigrationError::wrong_peer(origin(), kB, 0xD4));
  EXPECT_TRUE(strict.daemons->contains(origin()));
  EXPECT_EQ(strict.handler.handle(encoded(0x1234, MigrationMessage::CutoverNotify{kB}), 0xD4).error(),
            MigrationError::daemon_not_found(0x1234));

  // Unknown and stateless daemons.
  EXPECT_EQ(strict.handler.handle(encoded(0x1234, MigrationTakeSnapshot{kB}), 0xD4).error(),
            MigrationError::daemon_not_found(0x1234));
  EntityKeypair other = EntityKeypair::generate();
  ASSERT_TRUE(strict.daemons
                  ->register_host(other.origin_hash(),
                                  std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(Bytes{}, true), other.clone()))
                  .ok());
  const Bytes take_other = encoded(other.origin_hash(), MigrationTakeSnapshot{kB});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(strict.handler.handle(take_other, 0xD4).error(),
              MigrationError::state_failed("daemon is stateless or snapshot failed"));
  }
  EXPECT_FALSE(strict.handler.is_source(other.origin_hash()));
}

TEST_F(MigrationMesh, SenderChecks) {
  const uint64_t o = host_daemon(kA, pattern(10));
  allow_restore(kB);
  send(kA, node(kA).handler.start(o, kA, kB).value());
  run([&] { return waiting(kA, 2); });  // the target restored
  MigrationHandler& orch = node(kA).handler;
  struct Case {
    const char* name;
    MigrationMessage::Body body;
    NodeId from;
    MigrationError expected;
  };
  const Case cases[] = {
      {"RestoreComplete from a stranger", MigrationMessage::RestoreComplete{11}, kC,
       MigrationError::wrong_peer(o, kC, kB)},
      {"ReplayComplete from a stranger", MigrationMessage::ReplayComplete{11, {}}, kC,
       MigrationError::wrong_peer(o, kC, kB)},
      {"CleanupComplete from the target", MigrationMessage::CleanupComplete{}, kB,
       MigrationError::wrong_peer(o, kB, kA)},
      {"ActivateAck from a stranger", MigrationMessage::ActivateAck{11}, kC, MigrationError::wrong_peer(o, kC, kB)},
      {"MigrationFailed from a stranger",
       MigrationMessage::MigrationFailed{{MigrationFailureReason::Kind::NotReady, {}, 0}}, kC,
       MigrationError::wrong_peer(o, kC, kA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orch.handle(encoded(o, c.body), c.from).error(), c.expected);
  }
  EXPECT_EQ(orch.orchestrator(o)->phase, MigrationPhase::Transfer);
  // The target takes events only from its principal or the source.
  EXPECT_EQ(node(kB).handler.handle(encoded(o, MigrationMessage::BufferedEvents{}), kC).error(),
            MigrationError::wrong_peer(o, kC, kA));
  EXPECT_EQ(node(kB).handler.handle(encoded(o, MigrationMessage::ActivateTarget{}), kC).error(),
            MigrationError::wrong_peer(o, kC, kA));
  EXPECT_EQ(orch.handle(encoded(0x77, MigrationMessage::ActivateAck{1}), kB).error(),
            MigrationError::daemon_not_found(0x77));
  EXPECT_EQ(orch.handle(encoded(0x77, MigrationMessage::RestoreComplete{1}), kB).error(),
            MigrationError::daemon_not_found(0x77));
  // A node without records accepts a failure from anyone.
  EXPECT_TRUE(node(kC).handler.handle(encoded(o, MigrationMessage::MigrationFailed{}), kB).ok());
  run();
  EXPECT_TRUE(node(kB).daemons->contains(o));
}

TEST_F(MigrationMesh, TargetRefusesChunksItWouldNeverTake) {
  const uint64_t o = origin();
  // A snapshot chunk of a daemon this node cannot rebuild is refused at once,
  // and a daemon it already runs stays.
  auto host = std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(Bytes{1}), identity_.clone());
  ASSERT_TRUE(node(kB).daemons->register_host(o, host).ok());
  const Bytes chunk = encoded(o, MigrationMessage::SnapshotReady{11, 0, 2, pattern(7000)});
  auto refused = node(kB).handler.handle(chunk, kC).value();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].to, kC);
  EXPECT_EQ(std::get<MigrationMessage::MigrationFailed>(decoded(refused[0]).body).reason.kind,
            MigrationFailureReason::Kind::NoFactory);
  EXPECT_FALSE(node(kB).handler.reassembling(o));
  EXPECT_EQ(node(kB).daemons->get(o), host);

  // A registration naming its orchestrator refuses anyone else's chunks.
  allow_restore(kC, kA);
  EXPECT_EQ(node(kC).handler.handle(chunk, kB).error(), MigrationError::wrong_peer(o, kB, kA));
  EXPECT_FALSE(node(kC).handler.reassembling(o));

  // Pending bytes over all daemons are capped.
  Node small(0xE5, clock_, PeerScope{});
  MigrationHandlerSettings settings{0xE5, PeerScope{}, 10000};
  MigrationHandler capped(settings, clock_, small.daemons, small.factories);
  small.factories->register_factory(o, DaemonFactoryRegistration{std::make_shared<LogFactory>(), {}, nullptr});
  EXPECT_TRUE(capped.handle(chunk, kA).value().empty());
  auto over = capped.handle(encoded(o, MigrationMessage::SnapshotReady{11, 1, 2, pattern(3001)}), kA).value();
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(std::get<MigrationMessage::MigrationFailed>(decoded(over[0]).body).reason.message,
            "snapshot reassembly refused: 7000 bytes pending over all daemons, cap 10000");
  EXPECT_FALSE(capped.reassembling(o));

  // A partial snapshot goes with the peer it came from, and only with it.
  EXPECT_TRUE(capped.handle(chunk, kA).value().empty());
  capped.peer_lost(kB);
  EXPECT_TRUE(capped.reassembling(o));
  capped.peer_lost(kA);
  EXPECT_FALSE(capped.reassembling(o));
  EXPECT_TRUE(capped.idle());
}

// The target's replay: contiguous runs only, stale and repeated sequences,
// errors that keep what was not applied, and no activation past a gap.
TEST_F(MigrationMesh, ReplayOnTheTarget) {
  const uint64_t o = host_daemon(kA, pattern(10));
  allow_restore(kB);
  send(kA, node(kA).handler.start(o, kA, kB).value());
  run([&] { return waiting(kB, 7); });  // the orchestrator's empty events
  queue_.clear();
  MigrationHandler& t = node(kB).handler;
  auto events = [&](std::vector<BufferedEvent> e) {
    return encoded(o, MigrationMessage::BufferedEvents{std::move(e)});
  };

  auto replied = t.handle(events({event(o, 12, "a"), event(o, 13, "b"), event(o, 15, "dd"), event(o, 9, "x")}), kA);
  ASSERT_TRUE(replied.ok());
  const MigrationMessage reply = decoded(replied.value()[0]);
  const auto& complete = std::get<MigrationMessage::ReplayComplete>(reply.body);
  EXPECT_EQ(complete.replayed_seq, 13u);
  EXPECT_EQ(complete.target_head.sequence, 13u);
  EXPECT_EQ(t.target(o)->buffered, 1u);  // 15 waits; 9 is gone

  // Past the gap nothing activates, and the record stays.
  EXPECT_EQ(t.handle(encoded(o, MigrationMessage::ActivateTarget{}), kA).error(),
            MigrationError::state_failed("events buffered past a gap: sequence 14 missing"));
  ASSERT_TRUE(t.target(o).has_value());

  // A repeated sequence replaces the earlier event; the byte total follows.
  const uint64_t before = t.target(o)->buffered_bytes;
  ASSERT_TRUE(t.handle(events({event(o, 15, "eeee"), event(o, 16, "boom")}), kA).ok());
  EXPECT_EQ(t.target(o)->buffered_bytes, before + 2 + 4);
  // 14 fills the gap; 16 fails: 14 and 15 stay applied, 16 waits, and its
  // bytes are not counted twice.
  EXPECT_EQ(t.handle(events({event(o, 14, "c")}), kA).error(),
            MigrationError::state_failed("daemon process failed: boom"));
  EXPECT_EQ(t.target(o)->replayed_seq, 15u);
  EXPECT_EQ(t.target(o)->buffered, 1u);
  EXPECT_EQ(t.target(o)->buffered_bytes, before + 2 + 4 + 1);
  std::shared_ptr<DaemonHost> host = node(kB).daemons->get(o);
  {
    std::lock_guard hold(host->lock);
    EXPECT_EQ(host->events_failed, 1u);
    EXPECT_EQ(host->events_processed, 4u);
  }
  ASSERT_TRUE(t.handle(events({event(o, 16, "f")}), kA).ok());
  auto ack = t.handle(encoded(o, MigrationMessage::ActivateTarget{}), kA).value();
  EXPECT_EQ(std::get<MigrationMessage::ActivateAck>(decoded(ack[0]).body).replayed_seq, 16u);
  // After activation events are ignored and still answered.
  auto late = t.handle(events({event(o, 17, "g")}), kA).value();
  EXPECT_EQ(std::get<MigrationMessage::ReplayComplete>(decoded(late[0]).body).replayed_seq, 16u);
}

TEST_F(MigrationMesh, IdentityTravelsSealedToTheTarget) {
  X25519Keypair target_key = x25519_generate("test");
  X25519Keypair wrong_key = x25519_generate("test");
  struct Case {
    const char* name;
    const X25519Keypair* opener;
    bool moves;
  };
  const Case cases[] = {{"the target's key", &target_key, true}, {"another key", &wrong_key, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_ = EntityKeypair::generate();
    Node source(kA, clock_, PeerScope{});
    Node target(kB, clock_, PeerScope{});
    MigrationHooks source_hooks;
    const ByteArray<32> pub = target_key.public_key;
    source_hooks.target_key = [pub](NodeId n) {
      return n == kB ? std::optional<ByteArray<32>>(pub) : std::optional<ByteArray<32>>();
    };
    MigrationHandler s(MigrationHandlerSettings{kA, PeerScope{}}, clock_, source.daemons, source.factories,
                       std::move(source_hooks));
    ByteArray<32> secret;
    std::copy(c.opener->secret.span().begin(), c.opener->secret.span().end(), secret.begin());
    MigrationHooks target_hooks;
    target_hooks.unseal_snapshot = envelope_unsealer(secret);
    MigrationHandler t(MigrationHandlerSettings{kB, PeerScope{}}, clock_, target.daemons, target.factories,
                       std::move(target_hooks));
    ASSERT_TRUE(source.daemons
                    ->register_host(identity_.origin_hash(),
                                    std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(Bytes{1}), identity_.clone()))
                    .ok());
    // The target knows only the daemon's public identity.
    target.factories->register_factory(
        identity_.origin_hash(),
        DaemonFactoryRegistration{std::make_shared<LogFactory>(), std::nullopt,
                                  make_keypair_handle(EntityKeypair::from_public(identity_.entity_id()))});
    std::map<NodeId, MigrationHandler*> handlers = {{kA, &s}, {kB, &t}};
    std::deque<Pending> q;
    const MigrationSends started = s.start(identity_.origin_hash(), kA, kB).value();
    for (const MigrationSend& m : started) q.push_back({kA, m.to, m.message});
    std::vector<std::string> failures;
    while (!q.empty()) {
      Pending p = std::move(q.front());
      q.pop_front();
      auto out = handlers.at(p.to)->handle(p.bytes, p.from);
      ASSERT_TRUE(out.ok()) << out.error().message();
      for (const MigrationSend& m : out.value()) {
        auto d = decoded(m);
        if (auto* f = std::get_if<MigrationMessage::MigrationFailed>(&d.body)) failures.push_back(f->reason.message);
        q.push_back({p.to, m.to, m.message});
      }
    }
    std::shared_ptr<DaemonHost> moved = target.daemons->get(identity_.origin_hash());
    if (c.moves) {
      ASSERT_NE(moved, nullptr);
      EXPECT_FALSE(moved->keypair.is_read_only());
      EXPECT_EQ(failures, std::vector<std::string>{});
      EXPECT_FALSE(source.daemons->contains(identity_.origin_hash()));
    } else {
      EXPECT_EQ(moved, nullptr);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].rfind("identity envelope open failed: ", 0), 0u) << failures[0];
      EXPECT_TRUE(source.daemons->contains(identity_.origin_hash()));
      EXPECT_TRUE(s.idle());
    }
    EXPECT_TRUE(t.idle());
  }
}

// A lost peer ends the migration's records; the target's restored host is
// dropped while the source still runs the daemon and kept once it may not.
TEST_F(MigrationMesh, LostPeersAndStalls) {
  struct Case {
    const char* name;
    size_t stop_before;  // the message kind the target has not yet seen
    bool target_keeps;
  };
  const Case cases[] = {{"before the replay", 7, false}, {"after the replay was answered", 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_ = EntityKeypair::generate();
    const uint64_t o = host_daemon(kA, pattern(50));
    allow_restore(kB);
    send(kA, node(kA).handler.start(o, kA, kB).value());
    if (c.stop_before == 7) {
      run([&] { return waiting(kB, 7); });
    } else {
      // The source cut over and the activation is lost with the orchestrator.
      run([&] { return waiting(kB, 8); });
    }
    queue_.clear();
    node(kA).handler.peer_lost(kB);
    EXPECT_TRUE(node(kA).handler.idle());
    node(kB).handler.peer_lost(kA);
    EXPECT_TRUE(node(kB).handler.idle());
    const bool on_source = node(kA).daemons->contains(o);
    const bool on_target = node(kB).daemons->contains(o);
    EXPECT_EQ(on_target, c.target_keeps);
    EXPECT_TRUE(on_source || on_target);
    if (on_source) (void)node(kA).daemons->unregister(o);
    if (on_target) (void)node(kB).daemons->unregister(o);
  }

  // Messages about daemons nobody migrates leave nothing to expire.
  for (uint64_t made_up = 1; made_up <= 3; ++made_up) {
    (void)node(kC).handler.handle(encoded(made_up, MigrationMessage::ActivateAck{1}), kA);
  }
  EXPECT_TRUE(node(kC).handler.idle());

  // Without progress for 300 s the records end; the source keeps its daemon.
  identity_ = EntityKeypair::generate();
  const uint64_t o = host_daemon(kA, pattern(50));
  send(kA, node(kA).handler.start(o, kA, kC).value());
  run([&] { return waiting(kC, 1); });
  queue_.clear();
  clock_.advance(std::chrono::seconds(299));
  node(kA).handler.expire_stalled();
  EXPECT_FALSE(node(kA).handler.idle());
  clock_.advance(std::chrono::seconds(1));
  node(kA).handler.expire_stalled();
  EXPECT_TRUE(node(kA).handler.idle());
  EXPECT_TRUE(node(kA).daemons->contains(o));
}

// An administrator's abort: before the cutover every role's record ends,
// the source keeps the daemon and the target drops what it restored; once
// the cutover was ordered it is refused and the move completes.
TEST_F(MigrationMesh, AbortBeforeTheCutoverOnly) {
  const uint64_t o = host_daemon(kB, pattern(14001));
  allow_restore(kC);
  send(kA, node(kA).handler.start(o, kB, kC).value());
  run([&] { return waiting(kA, 3); });  // the target restored and answered
  ASSERT_TRUE(node(kC).daemons->contains(o));
  auto aborted = node(kA).handler.abort(o);
  ASSERT_TRUE(aborted.ok()) << aborted.error().message();
  ASSERT_EQ(aborted.value().size(), 2u);
  for (const MigrationSend& m : aborted.value()) {
    const MigrationMessage message = decoded(m);
    const auto* failed = std::get_if<MigrationMessage::MigrationFailed>(&message.body);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason.display(), "state failed: migration aborted by an administrator");
  }
  send(kA, aborted.value());
  run();
  for (NodeId id : {kA, kB, kC}) EXPECT_TRUE(node(id).handler.idle()) << node_id_text(id);
  EXPECT_TRUE(node(kB).daemons->contains(o));
  EXPECT_FALSE(node(kC).daemons->contains(o));
  // Nothing left to abort.
  EXPECT_EQ(node(kA).handler.abort(o).error().kind, MigrationError::Kind::DaemonNotFound);

  // Once the cutover was ordered the target may hold the only copy.
  identity_ = EntityKeypair::generate();
  const uint64_t moved = host_daemon(kB, pattern(100));
  allow_restore(kC);
  send(kA, node(kA).handler.start(moved, kB, kC).value());
  run([&] { return waiting(kB, 4); });  // CutoverNotify on its way
  auto late = node(kA).handler.abort(moved);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, MigrationError::Kind::WrongPhase);
  run();
  EXPECT_TRUE(node(kC).handler.activated(moved).has_value());
  EXPECT_FALSE(node(kB).daemons->contains(moved));
}

TEST(MigrationChain, BloomWordAndParentHash) {
  // Three bits per origin, from XXH3 of its little-endian bytes.
  EXPECT_EQ(horizon_bloom({}), 0u);
  const uint64_t one = horizon_bloom({{1, 5}});
  EXPECT_GE(std::popcount(one), 1);
  EXPECT_LE(std::popcount(one), 3);
  EXPECT_EQ(horizon_bloom({{1, 5}, {2, 9}}), one | horizon_bloom({{2, 3}}));
  // The parent hash covers the whole head link and its payload.
  const CausalLink head{7, 1, 4, 9};
  const CausalLink a = next_chain_link(head, Bytes{1}, 0x10);
  EXPECT_EQ(a.origin_hash, 7u);
  EXPECT_EQ(a.sequence, 5u);
  EXPECT_EQ(a.horizon_encoded, 0x10u);
  EXPECT_NE(a.parent_hash, next_chain_link(head, Bytes{2}, 0x10).parent_hash);
  EXPECT_NE(a.parent_hash, next_chain_link(CausalLink{7, 1, 4, 8}, Bytes{1}, 0x10).parent_hash);
}

// Two running nodes move a daemon through their 0x0500 arms.
class MigrationLive : public inbound_test::LiveMeshTest {
 protected:
  std::shared_ptr<MigrationHandler> install(inbound_test::LiveNode& n) {
    return migration_test::install_live_handler(n, sweeps_);
  }
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps_;
};

TEST_F(MigrationLive, DaemonMovesBetweenRunningNodes) {
  inbound_test::LiveNode& a = add_node();
  inbound_test::LiveNode& b = add_node();
  connect(a, b);
  auto ha = install(a);
  auto hb = install(b);
  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  const Bytes state = pattern(64 * 1024);
  ASSERT_TRUE(ha->daemons()
                  .register_host(o, std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(state), identity.clone()))
                  .ok());
  hb->factories().register_factory(
      o, DaemonFactoryRegistration{std::make_shared<LogFactory>(), a.id(), make_keypair_handle(identity.clone())});

  ASSERT_TRUE(start_migration(*a.node, *ha, o, a.id(), b.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return hb->activated(o).has_value() && ha->idle(); }));
  EXPECT_FALSE(ha->daemons().contains(o));
  std::shared_ptr<DaemonHost> moved = hb->daemons().get(o);
  ASSERT_NE(moved, nullptr);
  std::lock_guard hold(moved->lock);
  EXPECT_EQ(std::static_pointer_cast<LogDaemon>(moved->daemon)->state, state);
  EXPECT_TRUE(hb->idle());
}

// Lost datagrams are sent again: a 1 MiB daemon (150 chunks) moves over a
// path that loses one datagram in twenty each way, well before any expiry.
TEST_F(MigrationLive, DaemonMovesThroughALossyPath) {
  inbound_test::LiveNode& a = add_node();
  inbound_test::LiveNode& b = add_node();
  rpc_test::UdpDropProxy proxy(b.node->local_addr());
  ASSERT_TRUE(proxy.ok());
  auto connected = inbound_test::connect_live_node(*rt, a, b, PeerAddr::udp(proxy.front()));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto ha = install(a);
  auto hb = install(b);
  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  const Bytes state = pattern(1024 * 1024);
  ASSERT_TRUE(ha->daemons()
                  .register_host(o, std::make_shared<DaemonHost>(std::make_shared<LogDaemon>(state), identity.clone()))
                  .ok());
  hb->factories().register_factory(
      o, DaemonFactoryRegistration{std::make_shared<LogFactory>(), a.id(), make_keypair_handle(identity.clone())});
  proxy.set_loss_every(20);

  ASSERT_TRUE(start_migration(*a.node, *ha, o, a.id(), b.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return hb->activated(o).has_value() && ha->idle(); },
                                       std::chrono::seconds(120)));
  EXPECT_GT(proxy.lost(), 0u);
  EXPECT_FALSE(ha->daemons().contains(o));
  std::shared_ptr<DaemonHost> moved = hb->daemons().get(o);
  ASSERT_NE(moved, nullptr);
  std::lock_guard hold(moved->lock);
  EXPECT_EQ(std::static_pointer_cast<LogDaemon>(moved->daemon)->state, state);
  EXPECT_TRUE(hb->idle());
  // Stopped before the relay goes.
  for (auto& n : nodes) stop_live_node(*rt, *n);
}

// A node without a handler refuses a snapshot order at once.
TEST_F(MigrationLive, NodeWithoutAHandlerRefusesSnapshots) {
  inbound_test::LiveNode& a = add_node();
  inbound_test::LiveNode& b = add_node();
  connect(a, b);
  auto ha = install(a);
  install_migration_arm(*b.dispatch.arms, b.id(), b.egress_node, sweeps_);
  EntityKeypair identity = EntityKeypair::generate();
  ASSERT_TRUE(start_migration(*a.node, *ha, identity.origin_hash(), b.id(), a.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return ha->idle(); }));
}

}  // namespace
}  // namespace migration_handler_test
}  // namespace zev

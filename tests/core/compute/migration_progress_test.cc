#include "core/compute/migration_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/compute/live_migration.h"
#include "core/compute/migration_aborter.h"
#include "core/compute/migration_handler.h"
#include "core/redozu/redozu_runtime.h"

namespace zev {
namespace migration_progress_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct BlobDaemon : HostedDaemon {
  explicit BlobDaemon(Bytes s) : state(std::move(s)) {}
  std::string name() const override { return "blob"; }
  std::optional<Bytes> snapshot_state() override { return state; }
  Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent&) override {
    return std::vector<Bytes>{};
  }
  Bytes state;
};

struct BlobFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<BlobDaemon>(std::move(state)));
  }
};

std::optional<MigrationProgress> row_of(const MigrationHandler& h, uint64_t origin) {
  for (const MigrationProgress& r : migration_rows(h)) {
    if (r.daemon_origin == origin) return r;
  }
  return std::nullopt;
}

// Three handlers and a dispatcher that delivers one message at a time.
class MigrationRows : public ::testing::Test {
 protected:
  static constexpr NodeId kA = 0xA1, kB = 0xB2, kC = 0xC3;

  MigrationRows() {
    for (NodeId id : {kA, kB, kC}) {
      handlers_[id] = std::make_shared<MigrationHandler>(
          MigrationHandlerSettings{id, PeerScope{PeerScope::AnyAdmittedPeer{}}}, clock_,
          std::make_shared<DaemonRegistry>(clock_), std::make_shared<DaemonFactoryRegistry>());
    }
  }
  MigrationHandler& at(NodeId id) { return *handlers_.at(id); }
  uint64_t host(NodeId source, NodeId target, size_t bytes) {
    identity_ = EntityKeypair::generate();
    const uint64_t o = identity_.origin_hash();
    EXPECT_TRUE(at(source)
                    .daemons()
                    .register_host(o, std::make_shared<DaemonHost>(std::make_shared<BlobDaemon>(Bytes(bytes, 3)),
                                                                   identity_.clone()))
                    .ok());
    at(target).factories().register_factory(
        o, DaemonFactoryRegistration{std::make_shared<BlobFactory>(), std::nullopt,
                                     make_keypair_handle(identity_.clone())});
    return o;
  }
  void send(NodeId from, const MigrationSends& sends) {
    for (const MigrationSend& s : sends) queue_.push_back({from, s.to, s.message});
  }
  // Delivers until the next message is of `kind` for `to` (or none is left).
  void run_until(NodeId to, size_t kind) {
    while (!queue_.empty()) {
      const Pending& p = queue_.front();
      if (p.to == to && MigrationMessage::decode(p.bytes).value().body.index() == kind) return;
      deliver();
    }
  }
  void deliver() {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    auto out = at(p.to).handle(p.bytes, p.from);
    ASSERT_TRUE(out.ok()) << out.error().message();
    send(p.to, out.value());
  }

  struct Pending {
    NodeId from;
    NodeId to;
    Bytes bytes;
  };
  ManualClock clock_;
  EntityKeypair identity_ = EntityKeypair::generate();
  std::map<NodeId, std::shared_ptr<MigrationHandler>> handlers_;
  std::deque<Pending> queue_;
};

// O, S and T distinct: each node shows the move as it sees it, step by step,
// and no node keeps a row once the move completed.
TEST_F(MigrationRows, EachRoleShowsItsViewOfTheMoveUntilItCompletes) {
  const uint64_t o = host(kB, kC, 14001);
  send(kA, at(kA).start(o, kB, kC).value());
  MigrationProgress a = row_of(at(kA), o).value();
  EXPECT_EQ(a.phase, MigrationPhase::Snapshot);
  EXPECT_EQ(a.source_node, kB);
  EXPECT_EQ(a.target_node, kC);
  EXPECT_EQ(a.elapsed_ms, 0u);
  EXPECT_FALSE(a.snapshot_bytes);
  EXPECT_FALSE(a.progress_pct);
  EXPECT_FALSE(row_of(at(kB), o));
  EXPECT_FALSE(row_of(at(kC), o));

  // The source took its snapshot: its row knows the size, the orchestrator's
  // not yet.
  clock_.advance(seconds(1));
  deliver();
  const MigrationProgress b = row_of(at(kB), o).value();
  EXPECT_EQ(b.phase, MigrationPhase::Snapshot);
  EXPECT_EQ(b.source_node, kB);
  EXPECT_EQ(b.target_node, kC);
  ASSERT_TRUE(b.snapshot_bytes);
  EXPECT_GT(*b.snapshot_bytes, 14001u);
  EXPECT_EQ(b.progress_pct, 100);  // every chunk was handed over
  ASSERT_EQ(queue_.size(), 3u);  // three chunks for the orchestrator

  clock_.advance(seconds(1));
  deliver();
  a = row_of(at(kA), o).value();
  EXPECT_EQ(a.phase, MigrationPhase::Transfer);
  EXPECT_EQ(a.elapsed_ms, 2000u);
  EXPECT_EQ(a.age_in_phase_ms, 0u);
  EXPECT_EQ(a.progress_pct, 33);
  EXPECT_FALSE(a.snapshot_bytes);

  // The target shows the move from its first chunk: the orchestrator as the
  // source (it never learns S), the share of chunks in, and no size until
  // the last one is in.
  deliver();
  deliver();
  EXPECT_FALSE(row_of(at(kC), o));
  deliver();
  MigrationProgress c = row_of(at(kC), o).value();
  EXPECT_EQ(c.phase, MigrationPhase::Transfer);
  EXPECT_EQ(c.source_node, kA);
  EXPECT_EQ(c.target_node, kC);
  EXPECT_EQ(c.elapsed_ms, 0u);
  EXPECT_EQ(c.progress_pct, 33);
  EXPECT_FALSE(c.snapshot_bytes);
  EXPECT_EQ(c.buffered_events, 0u);
  clock_.advance(milliseconds(250));
  deliver();
  c = row_of(at(kC), o).value();
  EXPECT_EQ(c.phase, MigrationPhase::Transfer);
  EXPECT_EQ(c.progress_pct, 66);
  EXPECT_EQ(c.elapsed_ms, 250u);
  EXPECT_EQ(c.age_in_phase_ms, 250u);

  // The target restored; the source took one event after its snapshot.
  ASSERT_TRUE(at(kB).buffer_source_event(o, BufferedEvent{CausalLink{o, 0, 1, 0}, SharedBytes{}, 5}).ok());
  run_until(kA, 2);
  clock_.advance(milliseconds(500));
  a = row_of(at(kA), o).value();
  EXPECT_EQ(a.phase, MigrationPhase::Transfer);
  EXPECT_EQ(a.progress_pct, 100);
  EXPECT_EQ(a.snapshot_bytes, b.snapshot_bytes);
  EXPECT_EQ(a.age_in_phase_ms, 750u);
  EXPECT_EQ(row_of(at(kB), o)->buffered_events, 1u);
  c = row_of(at(kC), o).value();
  EXPECT_EQ(c.phase, MigrationPhase::Restore);
  EXPECT_EQ(c.source_node, kA);
  EXPECT_EQ(c.target_node, kC);
  EXPECT_EQ(c.snapshot_bytes, b.snapshot_bytes);
  EXPECT_EQ(c.progress_pct, 100);
  // Still counted from its first chunk.
  EXPECT_EQ(c.elapsed_ms, 750u);
  EXPECT_EQ(c.age_in_phase_ms, 500u);

  deliver();  // RestoreComplete
  EXPECT_EQ(row_of(at(kA), o)->phase, MigrationPhase::Replay);
  EXPECT_EQ(row_of(at(kA), o)->age_in_phase_ms, 0u);
  deliver();  // the orchestrator's empty BufferedEvents
  EXPECT_EQ(row_of(at(kC), o)->phase, MigrationPhase::Replay);
  deliver();  // ReplayComplete
  EXPECT_EQ(row_of(at(kA), o)->phase, MigrationPhase::Cutover);
  deliver();  // CutoverNotify: the source hands over and keeps no record
  EXPECT_FALSE(row_of(at(kB), o));
  run_until(kC, 8);
  EXPECT_EQ(row_of(at(kA), o)->phase, MigrationPhase::Complete);
  while (!queue_.empty()) deliver();
  for (NodeId n : {kA, kB, kC}) EXPECT_TRUE(migration_rows(at(n)).empty()) << node_id_text(n);
  EXPECT_TRUE(at(kC).daemons().contains(o));
}

// A node that orchestrates and sends or receives shows one row, with the
// local record's events and size; a failure leaves no row on any node.
TEST_F(MigrationRows, OneRowPerDaemonAndNoneAfterAFailure) {
  struct Case {
    const char* name;
    NodeId s, t;
  };
  const Case cases[] = {{"the orchestrator is the source", kA, kB}, {"the orchestrator is the target", kB, kA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t o = host(c.s, c.t, 100);
    send(kA, at(kA).start(o, c.s, c.t).value());
    run_until(kA, 2);  // the restore is done; its answer waits
    std::vector<MigrationProgress> rows = migration_rows(at(kA));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_node, c.s);
    EXPECT_EQ(rows[0].target_node, c.t);
    EXPECT_TRUE(rows[0].snapshot_bytes);
    EXPECT_EQ(rows[0].progress_pct, 100);
    if (c.s == kA) {
      ASSERT_TRUE(at(kA).buffer_source_event(o, BufferedEvent{CausalLink{o, 0, 12, 0}, SharedBytes{}, 5}).ok());
      EXPECT_EQ(migration_rows(at(kA))[0].buffered_events, 1u);
    }
    queue_.clear();
    at(kA).peer_lost(kB);
    at(kB).peer_lost(kA);
    for (NodeId n : {kA, kB}) EXPECT_TRUE(migration_rows(at(n)).empty()) << node_id_text(n);
  }
}

// A target's transfer row lasts as long as its partial snapshot: the
// orchestrator's failure ends it, and so do 300 s without a chunk.
TEST_F(MigrationRows, ATargetsTransferRowEndsWithItsPartialSnapshot) {
  for (bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "failed" : "idle");
    const uint64_t o = host(kA, kC, 14001);
    send(kA, at(kA).start(o, kA, kC).value());
    run_until(kC, 1);
    deliver();
    const std::optional<MigrationProgress> c = row_of(at(kC), o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->phase, MigrationPhase::Transfer);
    EXPECT_EQ(c->source_node, kA);
    EXPECT_EQ(c->progress_pct, 33);
    if (failed) {
      const Bytes failure =
          MigrationMessage{o, MigrationMessage::MigrationFailed{{MigrationFailureReason::Kind::StateFailed, "x", 0}}}
              .encode()
              .value();
      ASSERT_TRUE(at(kC).handle(failure, kA).ok());
    } else {
      clock_.advance(kReassemblyIdle);
    }
    EXPECT_FALSE(row_of(at(kC), o));
    queue_.clear();
    at(kA).peer_lost(kC);
  }
}

// A supervisor beside the orchestrating node's handler shows the move in its
// snapshot while it runs, and not once it failed or completed.
class MigrationRowsLive : public inbound_test::LiveMeshTest {};

TEST_F(MigrationRowsLive, TheSupervisorsSnapshotShowsTheMoveWhileItRuns) {
  inbound_test::LiveNode& a = add_node();
  inbound_test::LiveNode& b = add_node();
  connect(a, b);
  // The target holds each move right after its restore while held.
  migration_test::RestoreHold held;
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps;
  auto ha = migration_test::install_live_handler(a, sweeps);
  auto hb = migration_test::install_live_handler(b, sweeps, held.hooks());

  EntityKeypair identity = EntityKeypair::generate();
  const uint64_t o = identity.origin_hash();
  const Bytes state(20000, 1);
  auto host_on_a = [&] {
    return ha->daemons()
        .register_host(o, std::make_shared<DaemonHost>(std::make_shared<BlobDaemon>(state), identity.clone()))
        .ok();
  };
  auto allow_on_b = [&] {
    hb->factories().register_factory(
        o, DaemonFactoryRegistration{std::make_shared<BlobFactory>(), a.id(), make_keypair_handle(identity.clone())});
  };
  ASSERT_TRUE(host_on_a());
  allow_on_b();

  RuntimeParts parts;
  install_migration_aborter(parts.sinks, a.node, ha);
  install_migration_rows(parts, ha);
  std::unique_ptr<RedoZuRuntime> supervisor = RedoZuRuntime::start(*rt, a.id(), a.node->clock(), std::move(parts));
  auto shown = [&]() -> std::optional<MigrationProgress> {
    const auto snap = supervisor->snapshot();
    for (const MigrationProgress& r : *snap->in_flight_migrations) {
      if (r.daemon_origin == o) return r;
    }
    return std::nullopt;
  };
  auto shows_transfer = [&] {
    std::optional<MigrationProgress> r = shown();
    return r && r->phase == MigrationPhase::Transfer && r->progress_pct == 100 && r->source_node == a.id() &&
           r->target_node == b.id() && r->snapshot_bytes.has_value();
  };

  // Failed: an administrator's kill while the target holds the restore.
  ASSERT_TRUE(start_migration(*a.node, *ha, o, a.id(), b.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return held.restored(); }));
  ASSERT_TRUE(inbound_test::eventually(shows_transfer));
  ASSERT_TRUE(supervisor->handle().try_submit(AdminEvent{KillMigration{o}}).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return !shown(); }));
  held.let_go();
  ASSERT_TRUE(inbound_test::eventually([&] { return hb->idle() && !hb->daemons().contains(o); }));
  ASSERT_TRUE(ha->daemons().contains(o));

  // Completed: the same daemon moves again, held once more at the restore.
  allow_on_b();
  held.hold_next();
  ASSERT_TRUE(start_migration(*a.node, *ha, o, a.id(), b.id()).ok());
  ASSERT_TRUE(inbound_test::eventually([&] { return held.restored(); }));
  ASSERT_TRUE(inbound_test::eventually(shows_transfer));
  held.let_go();
  ASSERT_TRUE(inbound_test::eventually([&] { return ha->idle() && hb->activated(o).has_value(); }));
  ASSERT_TRUE(inbound_test::eventually([&] { return !shown(); }));
  EXPECT_TRUE(hb->daemons().contains(o));

  auto stopped = rt->block_on(supervisor->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  install_migration_handler(a.node, nullptr);
  install_migration_handler(b.node, nullptr);
}

// The source holds the handler weakly: a handler dropped shows no rows.
TEST(MigrationRowsSource, ADroppedHandlerHasNoRows) {
  ManualClock clock;
  auto handler = std::make_shared<MigrationHandler>(MigrationHandlerSettings{1, PeerScope{}}, clock,
                                                    std::make_shared<DaemonRegistry>(clock),
                                                    std::make_shared<DaemonFactoryRegistry>());
  ASSERT_TRUE(handler->start(0x42, 2, 3).ok());
  HandlerMigrationSource source(handler);
  ASSERT_EQ(source.rows().size(), 1u);
  EXPECT_EQ(source.rows()[0].daemon_origin, 0x42u);
  handler.reset();
  EXPECT_TRUE(source.rows().empty());
}

}  // namespace
}  // namespace migration_progress_test
}  // namespace zev

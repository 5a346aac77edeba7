/*
 * Drives restore_daemon_host, which turns a snapshot and a keypair into a registered host plus a
 * target record. The fixture holds the registry, the records, the clock and a counting factory;
 * request() builds a valid restore that a test then alters before handing it over. Success is
 * checked on both the host and the record, failures by exact error text and by what remains. Both
 * stores outlive a single restore, so a test that restores the same origin again must clear them
 * first.
 */
#include "core/compute/daemon_restore.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/log_capture.h"

namespace zev {
namespace daemon_restore_test {
namespace {

struct StateDaemon : HostedDaemon {
  explicit StateDaemon(Bytes s) : state(std::move(s)) {}
  std::string name() const override { return "restored"; }
  Bytes state;
};

struct CountingFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) override {
    // Counted before the state is looked at, so a refused state still counts as one call.
    ++calls;
    // A state of exactly this one byte is the tests' way to make the factory fail.
    if (state == Bytes{0xEE}) return err(DaemonHostError::restore_failed("state rejected"));
    return std::shared_ptr<HostedDaemon>(std::make_shared<StateDaemon>(std::move(state)));
  }
  int calls = 0;
};

struct NamedDaemon : HostedDaemon {
  std::string name() const override { return "resident"; }
};

class DaemonRestoreTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  DaemonRegistry registry_{clock_};
  TargetRecords targets_;
  EntityKeypair identity_ = EntityKeypair::generate();
  std::shared_ptr<CountingFactory> factory_ = std::make_shared<CountingFactory>();

  uint64_t origin() const { return identity_.origin_hash(); }

  // The origin in the head link, the daemon origin and the snapshot entity all derive from
  // identity_, and the head carries the same sequence as through_seq. The refusal tests break one
  // such agreement or one payload at a time. The values 10 and 11 come back as the record's source
  // and principal.
  DaemonRestore request(uint64_t through_seq = 5) {
    DaemonSnapshot snapshot;
    snapshot.entity_id = identity_.entity_id();
    snapshot.through_seq = through_seq;
    snapshot.head = CausalLink{origin(), 0, through_seq, 0x77};
    snapshot.state = Bytes{1, 2, 3};
    return DaemonRestore{std::move(snapshot), origin(), 10, 11, identity_.clone(), factory_, NodeId{11}, nullptr};
  }
  // The restore's failure text, with neither a host nor a record left.
  std::string refusal(DaemonRestore r) {
    // Read before r is moved away. Where a case altered the origin, this is the altered value.
    const uint64_t o = r.daemon_origin;
    auto done = restore_daemon_host(registry_, targets_, clock_, std::move(r));
    EXPECT_FALSE(done.ok());
    // Only the record is checked here; the registry is left to the callers, since one expects it
    // empty and another expects the resident host.
    EXPECT_FALSE(targets_.contains(o));
    return done.ok() ? "(restored)" : done.error().debug();
  }
};

TEST_F(DaemonRestoreTest, RestoredHostCarriesHeadBindingsAndRecord) {
  DaemonRestore r = request(5);
  r.snapshot.head_payload = Bytes{9, 9};
  r.snapshot.bindings_bytes =
      encode_bindings({ChannelBinding{1, "a", std::nullopt}, ChannelBinding{2, "b", Bytes{7}}});
  ASSERT_TRUE(restore_daemon_host(registry_, targets_, clock_, std::move(r)).ok());

  std::shared_ptr<DaemonHost> host = registry_.get(origin());
  ASSERT_TRUE(host);
  EXPECT_EQ(std::static_pointer_cast<StateDaemon>(host->daemon)->state, (Bytes{1, 2, 3}));
  EXPECT_EQ(host->head, (CausalLink{origin(), 0, 5, 0x77}));
  EXPECT_EQ(host->head_payload, (Bytes{9, 9}));
  EXPECT_EQ(host->bindings.size(), 2u);
  EXPECT_EQ(host->bindings.at({2, "b"}), Bytes{7});
  EXPECT_TRUE(host->horizon.empty());
  EXPECT_EQ(host->events_processed + host->outputs, 0u);
  EXPECT_EQ(host->orchestrator, NodeId{11});
  EXPECT_FALSE(host->keypair.is_read_only());

  std::shared_ptr<TargetRecord> record = targets_.get(origin()).value_or(nullptr);
  ASSERT_TRUE(record);
  // Equals the snapshot's through_seq of 5: the record starts from what the state already covers.
  EXPECT_EQ(record->replayed_seq, 5u);
  EXPECT_EQ(record->phase, MigrationPhase::Restore);
  EXPECT_EQ(record->source, 10u);
  EXPECT_EQ(record->principal, 11u);
  // Exact equality holds because nothing advances the manual clock.
  EXPECT_EQ(record->restored_at, clock_.now());

  // A second delivery of the same daemon finds the record.
  auto again = restore_daemon_host(registry_, targets_, clock_, request(5));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().debug(), "AlreadyMigrating(" + std::to_string(origin()) + ")");
  // These compare pointers, so the refused delivery must leave the very same record and host
  // objects, not equal replacements.
  EXPECT_EQ(targets_.get(origin()).value_or(nullptr), record);
  EXPECT_EQ(registry_.get(origin()), host);
}

// Without a head payload: at genesis it was empty (a source sends any it
// holds), and the state in its place would give the first output a parent
// hash the source never computes; past genesis the snapshot comes from a
// peer that does not send it, and the state stands in with a warning.
TEST_F(DaemonRestoreTest, MissingHeadPayloadIsEmptyAtGenesisAndTheStatePastItWithOneWarning) {
  for (uint64_t seq : {uint64_t{0}, uint64_t{5}}) {
    SCOPED_TRACE(seq);
    // A new capture on each pass keeps the warning from one sequence out of the other's count.
    LogCapture logs;
    ASSERT_TRUE(restore_daemon_host(registry_, targets_, clock_, request(seq)).ok());
    EXPECT_EQ(registry_.get(origin())->head_payload, seq == 0 ? Bytes{} : (Bytes{1, 2, 3}));
    EXPECT_EQ(logs.size(), seq == 0 ? 0u : 1u);
    if (seq != 0) {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
      EXPECT_EQ(logs.records()[0].field("sequence"), "5");
    }
    // Both passes use the same origin, so the host and the record must both go; a leftover of
    // either would make the next restore fail.
    ASSERT_TRUE(registry_.unregister(origin()).ok());
    targets_.remove(origin());
  }
}

TEST_F(DaemonRestoreTest, RefusalsLeaveNothingBehind) {
  const std::string bindings_text =
      "StateFailed(\"restore failed: snapshot bindings_bytes failed to decode \u2014 tampered or corrupt "
      "snapshot\")";
  // The 4-byte count is followed by 11 bytes, the size of one smallest entry: 8 for the publisher,
  // 2 for the name length and 1 for the flag. Two entries need at least 22.
  Bytes too_many(4 + 11, 0);
  too_many[0] = 2;  // two entries cannot fit in 11 bytes
  struct Case {
    const char* what;
    std::function<void(DaemonRestore&)> change;
    std::string debug;
    // Tells on which side of the factory call a refusal falls: identity and origin mismatches come
    // before it, while bad bindings are reported with the factory already called once.
    bool factory_asked;
  };
  EntityKeypair stranger = EntityKeypair::generate();
  const std::string stranger_debug = stranger.entity_id().debug();
  const Case cases[] = {
      {"three bytes of bindings", [](DaemonRestore& r) { r.snapshot.bindings_bytes = Bytes{1, 0, 0}; },
       bindings_text, true},
      {"a binding name that is no channel name",
       [](DaemonRestore& r) { r.snapshot.bindings_bytes = encode_bindings({ChannelBinding{1, "", std::nullopt}}); },
       bindings_text, true},
      {"a count past what the bytes hold", [&](DaemonRestore& r) { r.snapshot.bindings_bytes = too_many; },
       bindings_text, true},
      {"the factory refuses the state", [](DaemonRestore& r) { r.snapshot.state = Bytes{0xEE}; },
       "StateFailed(\"restore failed: state rejected\")", true},
      {"a keypair of another entity",
       [&](DaemonRestore& r) { r.identity = stranger.clone(); },
       "StateFailed(\"restore failed: snapshot entity " + identity_.entity_id().debug() +
           " does not match keypair entity " + stranger_debug + "\")",
       false},
      {"an origin that is not the snapshot's", [](DaemonRestore& r) { r.daemon_origin ^= 1; },
       "StateFailed(\"snapshot origin " + node_id_text(origin()) + " does not match daemon " +
           node_id_text(origin() ^ 1) + "\")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // factory_ is shared by all the cases, so the count starts over for each.
    factory_->calls = 0;
    DaemonRestore r = request();
    c.change(r);
    EXPECT_EQ(refusal(std::move(r)), c.debug);
    EXPECT_EQ(factory_->calls, c.factory_asked ? 1 : 0);
    EXPECT_EQ(registry_.size(), 0u);
  }
}

TEST_F(DaemonRestoreTest, AnOriginAlreadyHostedKeepsItsHost) {
  // The resident has a key of its own but is registered under the origin the restore will ask for,
  // so the clash is on the origin alone.
  auto resident = std::make_shared<DaemonHost>(std::make_shared<NamedDaemon>(), EntityKeypair::generate());
  ASSERT_TRUE(registry_.register_host(origin(), resident).ok());
  EXPECT_EQ(refusal(request()), "StateFailed(\"daemon process failed: daemon " + node_id_text(origin()) +
                                    " already registered\")");
  EXPECT_EQ(registry_.get(origin()), resident);
}

}  // namespace
}  // namespace daemon_restore_test
}  // namespace zev

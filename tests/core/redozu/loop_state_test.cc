/*
 * Feeds events to a LoopState and checks what they leave behind: the state itself, the in-memory
 * rings, and the calls made on the sinks. The sinks are recorders that keep what they get and can
 * be told to fail, so each test can compare the ring with the chain behind it. The clock is
 * manual, which makes expiry and deadlines exact. Most tests reach the loop through the fixture's
 * loop(), which builds it on first use from the sinks set up by then.
 */
#include "core/redozu/loop_state.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"

namespace zev {
namespace {

using std::chrono::seconds;

constexpr uint64_t kApplySelf = 7;
constexpr uint64_t kApplyWallMs = 1'700'000'000'000;

// Keeps what it is given, or refuses everything when told to.
template <class Chain, class Entry, ChainError::Sink kSink>
class RecordingChain final : public Chain {
 public:
  // A refused entry leaves no trace in seqs, so seqs lists just the appends that succeeded. The
  // sink kind in the error decides the prefix of its text, as in "log-chain append failed: disk
  // full".
  Status<ChainError> append(const Entry& e) override {
    if (failing) return err(ChainError{kSink, "disk full"});
    seqs.push_back(e.seq);
    return {};
  }
  bool failing = false;
  std::vector<uint64_t> seqs;
};
using RecordingAdminAuditChain = RecordingChain<AdminAuditChain, AdminAuditEntry, ChainError::Sink::AdminAudit>;
using RecordingLogChain = RecordingChain<LogChain, LogRingEntry, ChainError::Sink::Log>;
using RecordingFailureChain = RecordingChain<FailureChain, FailureRecord, ChainError::Sink::Failure>;

class RecordingMigrationAborter final : public MigrationAborter {
 public:
  Status<ChainError> abort(uint64_t m) override {
    // The id is noted before the failure check, so a failed abort still shows that the call was
    // made.
    aborted.push_back(m);
    if (failing) return err(ChainError{ChainError::Sink::MigrationAbort, "peer gone"});
    return {};
  }
  bool is_noop() const override { return noop; }
  bool noop = false;
  bool failing = false;
  std::vector<uint64_t> aborted;
};

class RecordingMaintenanceObserver final : public MaintenanceObserver {
 public:
  void signal(const MaintenanceSignal& s) override { signals.push_back(s); }
  std::vector<MaintenanceSignal> signals;
};

// A seed of one repeated byte gives the same key on each run, and a different key for each value
// of b.
ByteArray<32> operator_seed(uint8_t b) {
  ByteArray<32> s{};
  s.fill(b);
  return s;
}

class LoopStateFixture : public ::testing::Test {
 protected:
  // The steady and wall clocks start at unrelated values: 1000 seconds for deadlines, kApplyWallMs
  // for signing and audit times. Two operators are made, from seeds 1 and 2.
  LoopStateFixture() : clock_(Instant{} + seconds(1000), WallTime{std::chrono::milliseconds(kApplyWallMs)}) {
    sinks_.audit_chain = audit_;
    sinks_.log_chain = log_;
    sinks_.failure_chain = failures_;
    sinks_.aborter = aborter_;
    sinks_.failure_ring = std::make_shared<FailureRing>();
    sinks_.observer = observer_;
    for (uint8_t i = 1; i <= 2; ++i) ops_.push_back(EntityKeypair::from_secret(operator_seed(i)));
  }

  // Construction is delayed so that a test can still change sinks_, for instance through
  // with_verifier(), before its first call here. Later calls return the same loop.
  LoopState& loop() {
    if (!loop_) loop_.emplace(RedoZuConfig::for_node(kApplySelf), sinks_, clock_);
    return *loop_;
  }
  // Installs a verifier that knows both operators.
  void with_verifier() {
    AdminVerifierSettings s;
    for (const EntityKeypair& op : ops_) s.operator_policy[op.origin_hash()] = op.entity_id();
    sinks_.verifier = std::make_shared<AdminVerifier>(s, clock_);
  }
  // Builds a commit signed by both operators. The signatures cover the proposal, the issue time
  // and the blast hash, so these must be final before signing; a test that wants a bad signature
  // alters the result afterwards.
  SignedIceCommit ice(IceActionProposal p) {
    SignedIceCommit c;
    c.proposal = std::move(p);
    c.issued_at_ms = kApplyWallMs;
    c.blast_hash[0] = 1;
    for (const EntityKeypair& op : ops_) c.signatures.push_back(sign_ice_commit(op, c.proposal, kApplyWallMs, c.blast_hash));
    return c;
  }
  // Flattens the audit ring to strings such as "Cordon rejected:replayed", oldest first, so that
  // one comparison checks the order, the event and the verdict.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const AdminAuditEntry& e : loop().admin_audit()) {
      std::string o = e.outcome.kind == AdminOutcomeKind::Accepted   ? "accepted"
                      : e.outcome.kind == AdminOutcomeKind::Rejected ? "rejected:" + e.outcome.rejection_kind
                                                                     : "unverified";
      out.push_back(std::string(event_kind_name(e.event)) + " " + o);
    }
    return out;
  }

  ManualClock clock_;
  std::shared_ptr<RecordingAdminAuditChain> audit_ = std::make_shared<RecordingAdminAuditChain>();
  std::shared_ptr<RecordingLogChain> log_ = std::make_shared<RecordingLogChain>();
  std::shared_ptr<RecordingFailureChain> failures_ = std::make_shared<RecordingFailureChain>();
  std::shared_ptr<RecordingMigrationAborter> aborter_ = std::make_shared<RecordingMigrationAborter>();
  std::shared_ptr<RecordingMaintenanceObserver> observer_ = std::make_shared<RecordingMaintenanceObserver>();
  std::vector<EntityKeypair> ops_;
  LoopSinks sinks_;
  // Declared last, so it is destroyed first, while the clock and sinks it was built from still
  // exist.
  std::optional<LoopState> loop_;
};

TEST_F(LoopStateFixture, FreezeGatesOrdinaryEventsButNotIce) {
  LogCapture logs;
  loop().apply(TickEvent{});
  loop().apply(AdminEvent{FreezeCluster{WideDuration::from_secs(60)}});
  loop().apply(AdminEvent{CordonNode{3}});
  // The signature is 64 zero bytes, but no verifier is installed, so the freeze is what refuses
  // this commit. Its operator id, 11, is audited all the same.
  loop().apply(SignedAdminCommit{AdminEvent{DropReplicas{kApplySelf, {4}}}, 11, Bytes(64, 0), kApplyWallMs});
  loop().apply(AdminEvent{ThawCluster{}});
  loop().apply(AdminEvent{DropReplicas{kApplySelf, {4}}});
  EXPECT_EQ(outcomes(), (std::vector<std::string>{
                            "FreezeCluster unverified", "Cordon rejected:freeze_in_effect",
                            "DropReplicas rejected:freeze_in_effect", "ThawCluster unverified",
                            "DropReplicas unverified"}));
  EXPECT_EQ(loop().admin_audit()[2].operator_ids, std::vector<uint64_t>{11});
  EXPECT_EQ(loop().admin_audit()[1].outcome.message,
            "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock");
  EXPECT_EQ(logs.count("rejected unsigned AdminEvent — cluster is frozen and the event is non-ICE"), 1u);
  EXPECT_EQ(logs.count("rejected SignedAdminCommit — cluster is frozen and the event is non-ICE"), 1u);
  EXPECT_FALSE(loop().state().freeze_until.has_value());
  EXPECT_EQ(loop().local_replica_intents, (std::map<uint64_t, bool>{{4, true}}));  // only after the thaw
  // Refused events take a sequence number and reach the chain like applied ones: five audited
  // events give 1 to 5, and the tick gives none.
  EXPECT_EQ(audit_->seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loop().admin_audit()[0].committed_at_ms, kApplyWallMs);
}

TEST_F(LoopStateFixture, WithoutAVerifierSignedCommitsApplyUnverified) {
  SignedIceCommit c = ice(FreezeCluster{WideDuration::from_secs(5)});
  c.signatures.push_back(c.signatures[0]);  // repeats are kept in the audit
  c.signatures[1].signature.assign(3, 0);   // nothing checks it here
  // An empty signature and an issue time of 0 do not matter without a verifier. This goes in
  // before the freeze, which would otherwise gate it.
  loop().apply(SignedAdminCommit{AdminEvent{EnterMaintenance{kApplySelf, {}}}, 99, Bytes{}, 0});
  loop().apply(c);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"EnterMaintenance unverified", "FreezeCluster unverified"}));
  EXPECT_EQ(loop().admin_audit()[1].operator_ids,
            (std::vector<uint64_t>{ops_[0].origin_hash(), ops_[1].origin_hash(), ops_[0].origin_hash()}));
  EXPECT_TRUE(loop().state().freeze_until.has_value());
  EXPECT_EQ(loop().state().local_maintenance.kind, MaintenanceKind::EnteringMaintenance);
}

TEST_F(LoopStateFixture, WithAVerifierOnlyVerifiedFreshCommitsApply) {
  with_verifier();
  LogCapture logs;
  const SignedAdminCommit cordon = sign_admin_commit(ops_[0], CordonNode{3}, kApplyWallMs);
  // Properly signed, but a thaw belongs to the ICE events and must arrive as an ICE commit, so the
  // ordinary envelope is refused.
  const SignedAdminCommit thaw_as_admin = sign_admin_commit(ops_[0], ThawCluster{}, kApplyWallMs);
  SignedAdminCommit forged = sign_admin_commit(ops_[0], DropReplicas{kApplySelf, {8}}, kApplyWallMs);
  forged.signature[0] ^= 1;
  SignedIceCommit bad_ice = ice(ForceCutover{1, 2});
  // Only the second of two signatures is damaged; one good signature does not save the commit.
  bad_ice.signatures[1].signature[0] ^= 1;

  loop().apply(AdminEvent{CordonNode{3}});
  loop().apply(cordon);
  loop().apply(cordon);  // the same signed bytes again
  loop().apply(thaw_as_admin);
  loop().apply(forged);
  loop().apply(bad_ice);
  loop().apply(ice(ForceEvictReplica{3, 4}));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"Cordon rejected:unsigned_refused", "Cordon accepted",
                                                  "Cordon rejected:replayed",
                                                  "ThawCluster rejected:ice_requires_ice_commit",
                                                  "DropReplicas rejected:signature_invalid",
                                                  "ForceCutover rejected:signature_invalid", "ForceEvictReplica accepted"}));
  EXPECT_EQ(logs.count("rejected SignedIceCommit — signature verification failed"), 1u);
  // The three are the replayed cordon, the thaw in the wrong envelope and the forged drop. The
  // unsigned cordon is refused on another path and is not counted.
  EXPECT_EQ(logs.count("rejected SignedAdminCommit — signature verification failed"), 3u);
  // A refused ICE commit names every signer and changes nothing.
  EXPECT_EQ(loop().admin_audit()[5].operator_ids.size(), 2u);
  EXPECT_TRUE(loop().state().forced_cutovers.empty());
  EXPECT_TRUE(loop().local_replica_intents.empty());
  EXPECT_EQ(loop().state().forced_evictions.size(), 1u);

  // Once past the verifier's window the same commit is expired, not replayed;
  // the seen set has forgotten it.
  clock_.set_wall(WallTime{std::chrono::milliseconds(kApplyWallMs + 300'001)});
  loop().apply(cordon);
  EXPECT_EQ(outcomes().back(), "Cordon rejected:envelope_expired");
}

// A sink that fails must not stop the event: the eviction is still recorded in the state, and the
// ring entry carries chain_pending to show that the chain lacks it.
TEST_F(LoopStateFixture, FailingSinksMarkEntriesPendingAndTheEventStillApplies) {
  audit_->failing = true;
  log_->failing = true;
  failures_->failing = true;
  aborter_->failing = true;
  LogCapture logs;
  loop().apply(AdminEvent{ForceEvictReplica{1, 2}});
  loop().apply(LogLine{5, "hello", LogLevel::Warn});
  loop().apply(AdminEvent{KillMigration{77}});
  ASSERT_EQ(loop().admin_audit().size(), 2u);
  EXPECT_TRUE(loop().admin_audit()[0].chain_pending);
  EXPECT_EQ(loop().state().forced_evictions.size(), 1u);
  ASSERT_EQ(loop().log_ring().size(), 1u);
  EXPECT_TRUE(loop().log_ring()[0].chain_pending);
  // The entry carries this node's own id, 7, and not the 5 given in the line.
  EXPECT_EQ(loop().log_ring()[0].node_id, kApplySelf);
  EXPECT_EQ(logs.count("admin-audit-chain append failed — ring entry marked chain_pending"), 2u);
  EXPECT_EQ(logs.count("log-chain append failed — ring entry marked chain_pending"), 1u);
  EXPECT_EQ(logs.count("migration-abort dispatcher failed — chain commit landed but migration may continue"), 1u);
  // The failures cascade: the failed abort produces a failure record, and appending that record to
  // its chain fails too, so the ring holds the only copy.
  EXPECT_EQ(logs.count("failure-chain append failed — record kept on in-memory ring only"), 1u);
  for (const CapturedLog& r : logs.records()) {
    if (r.message == "log-chain append failed — ring entry marked chain_pending") {
      EXPECT_EQ(r.field("error"), "log-chain append failed: disk full");
    }
  }
  const auto failures = loop().failure_ring()->records();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].source, "kill-migration:77");
  // The text is built in layers: the recorder supplies "peer gone", the error adds its sink's
  // prefix, and the loop adds the outer one.
  EXPECT_EQ(failures[0].reason, "migration-abort dispatcher error: migration-abort dispatcher failed: peer gone");
  EXPECT_EQ(aborter_->aborted, std::vector<uint64_t>{77});
}

// Without a verifier a no-op aborter is simply called. With one, the loop leaves it uncalled and
// records a failure instead, so an accepted kill that stops nothing is visible.
TEST_F(LoopStateFixture, NoopAborterWithAVerifierRecordsAFailure) {
  struct Case {
    bool verifier;
    size_t failures;
    size_t aborts;
  };
  for (const Case c : {Case{false, 0, 1}, Case{true, 1, 0}}) {
    SCOPED_TRACE(c.verifier);
    auto aborter = std::make_shared<RecordingMigrationAborter>();
    aborter->noop = true;
    // Each case needs its own sinks and loop, because the fixture builds its loop just once.
    LoopSinks sinks;
    sinks.aborter = aborter;
    sinks.failure_ring = std::make_shared<FailureRing>();
    std::vector<EntityKeypair> ops;
    ops.push_back(EntityKeypair::from_secret(operator_seed(1)));
    if (c.verifier) {
      AdminVerifierSettings s;
      s.operator_policy[ops[0].origin_hash()] = ops[0].entity_id();
      sinks.verifier = std::make_shared<AdminVerifier>(s, clock_);
    }
    LoopState loop(RedoZuConfig::for_node(kApplySelf), sinks, clock_);
    SignedIceCommit kill;
    kill.proposal = KillMigration{9};
    kill.issued_at_ms = kApplyWallMs;
    kill.blast_hash[0] = 1;
    kill.signatures.push_back(sign_ice_commit(ops[0], kill.proposal, kApplyWallMs, kill.blast_hash));
    loop.apply(kill);
    EXPECT_EQ(sinks.failure_ring->records().size(), c.failures);
    EXPECT_EQ(aborter->aborted.size(), c.aborts);
    if (c.failures) {
      EXPECT_EQ(sinks.failure_ring->records()[0].source, "kill-migration:9");
    }
  }
}

TEST_F(LoopStateFixture, RingsKeepTheNewest) {
  // Sequence numbers start at 1, so 2049 lines in a ring of 2048 push out number 1 and leave 2 at
  // the front. The audit ring below has its own counter and drops its first entry at the 257th.
  for (int i = 0; i < 2049; ++i) loop().apply(LogLine{std::nullopt, "line", LogLevel::Info});
  EXPECT_EQ(loop().log_ring().size(), 2048u);
  EXPECT_EQ(loop().log_ring().front().seq, 2u);
  for (int i = 0; i < 257; ++i) loop().apply(AdminEvent{UncordonNode{1}});
  EXPECT_EQ(loop().admin_audit().size(), 256u);
  EXPECT_EQ(loop().admin_audit().front().seq, 2u);
  // The chains lose nothing: they hold the entries that have left the rings too.
  EXPECT_EQ(log_->seqs.size(), 2049u);
  EXPECT_EQ(audit_->seqs.size(), 257u);

  FailureRing ring;
  for (int i = 0; i < 257; ++i) ring.push(FailureRecord{ring.next_seq(), "s", "r", 0});
  EXPECT_EQ(ring.records().size(), 256u);
  EXPECT_EQ(ring.records().front().seq, 2u);
  // The bound is exclusive: of the kept numbers 2 to 257, only 256 and 257 come after 255.
  EXPECT_EQ(ring.records_after(255).size(), 2u);
}

// Five maintenance events give three signals. An empty drain time yields a deadline 600 seconds
// ahead, while an explicit 5 seconds is used as given; the clock stands still, so both count from
// the same now.
TEST_F(LoopStateFixture, DrainSignalsFollowTheLocalMaintenanceKind) {
  loop().apply(TickEvent{});
  const Instant now = clock_.now();
  loop().apply(AdminEvent{EnterMaintenance{kApplySelf, {}}});
  loop().apply(AdminEvent{EnterMaintenance{kApplySelf, {}}});  // the kind is unchanged: no signal
  loop().apply(MaintenanceTransitionObserved{kApplySelf, MaintenanceState::in_maintenance(now)});
  loop().apply(AdminEvent{ExitMaintenance{kApplySelf}});
  loop().apply(AdminEvent{EnterMaintenance{kApplySelf, WideDuration::from_secs(5)}});
  const std::vector<MaintenanceSignal> expected = {DrainStarted{now + seconds(600)}, DrainEnded{},
                                                   DrainStarted{now + seconds(5)}};
  EXPECT_EQ(observer_->signals, expected);
}

}  // namespace
}  // namespace zev

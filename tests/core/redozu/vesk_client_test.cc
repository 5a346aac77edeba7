/*
 * Tests of VeskClient, first against an event queue nobody but the test reads, then against a
 * running supervisor. In the fixture a commit travels from the client into the queue, where the
 * test takes it out and inspects it, while previews and tails read whatever snapshot was last
 * stored in the shared cell. Clients are made after the settings are chosen and share the
 * fixture's queue, cell, clock and first keypair, so an event one client leaves behind is seen by
 * the next read. The last test replaces queue and cell with those of a real loop and follows a
 * commit into its audit record.
 */
#include "core/redozu/vesk_client.h"

#include <gtest/gtest.h>

#include "core/redozu/redozu_runtime.h"
#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::make_runtime;

// A client on a queue the test reads, with a snapshot the test sets.
class VeskFixture : public ::testing::Test {
 protected:
  // Nothing drains this queue but queued(), so a test that commits must read its events back
  // before 16 pile up.
  VeskFixture() : queue_(make_event_queue(16)) {}

  // With the default settings there is no operator policy, and commits are queued unsigned. A
  // policy has to be passed in here, before the client exists.
  VeskClient client(VeskSettings settings = {}) {
    return VeskClient(op_, queue_.handle, cell_, clock_, std::move(settings));
  }
  // Clients hold the cell and not a snapshot, so one made earlier sees what is stored here at its
  // next preview or poll.
  void publish(RedoZuSnapshot s) { cell_->latest.store(std::move(s)); }
  // Does not wait: any receive error, an empty queue included, comes back as nullopt. A test can
  // therefore assert at once that a refused commit queued nothing.
  std::optional<RedoZuEvent> queued() {
    auto got = queue_.receiver.try_recv();
    if (!got.ok()) return std::nullopt;
    return *got;
  }
  // Registers both fixture operators, so a threshold of 2 can be met. A key generated inside a
  // test is in no registry and serves as the unknown operator.
  VeskSettings with_policy(uint64_t threshold) {
    VeskSettings s;
    s.operator_policy = OperatorRegistry{{op_->origin_hash(), op_->entity_id()},
                                         {other_->origin_hash(), other_->entity_id()}};
    s.ice_threshold = threshold;
    return s;
  }

  std::unique_ptr<Runtime> rt_ = make_runtime(2);
  ManualClock clock_;
  RedoZuEventQueue queue_;
  // Starts with an empty snapshot, so a client can be built and used before a test publishes one.
  std::shared_ptr<SnapshotCell> cell_ = std::make_shared<SnapshotCell>(RedoZuSnapshot{});
  // The keys differ on every run, so expected origin hashes are taken from the handles and never
  // written as constants.
  EntityKeypairHandle op_ = make_keypair_handle(EntityKeypair::generate());
  EntityKeypairHandle other_ = make_keypair_handle(EntityKeypair::generate());
};

TEST_F(VeskFixture, WithoutAPolicyEventsGoUnsignedAndOnlySuccessesAreNumbered) {
  VeskClient c = client();
  auto first = rt_->block_on(c.submit_signed(AdminEvent{CordonNode{7}}, "cordon"));
  // Two results are nested: the outer one is block_on's, the inner one is the client's answer. A
  // refusal by the client leaves the outer one ok, so both are checked before the receipt is read.
  ASSERT_TRUE(first.ok() && first->ok());
  // The receipt's time is compared with a second reading of the clock, which matches only because
  // nothing advances the clock in between.
  EXPECT_EQ(**first, (VeskReceipt{"cordon", 1, op_->origin_hash(), wall_clock_ms(clock_)}));
  auto event = queued();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AdminEvent>(*event), AdminEvent{CordonNode{7}});

  // Refused before it is queued: no number taken.
  auto refused = rt_->block_on(c.commit_ice(ThawCluster{}, BlastRadius{}, 0, {}));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  // A threshold of 1 applies even without a policy, so an empty signature list is refused here
  // too.
  EXPECT_EQ(refused->error(),
            (VeskError{"insufficient_signatures", "ICE commit requires 1 operator signatures; got 0"}));

  // Signed over the same action, issue time 5 and radius hash that the commit below passes.
  const OperatorSignature own = sign_ice_commit(*op_, ThawCluster{}, 5, BlastRadius{}.blast_hash());
  auto ice = rt_->block_on(c.commit_ice(ThawCluster{}, BlastRadius{}, 5, {own}));
  ASSERT_TRUE(ice.ok() && ice->ok());
  // The cordon took number 1 and the refused commit took none, so this one is 2.
  EXPECT_EQ((*ice)->commit_id, 2u);
  EXPECT_EQ((*ice)->event_kind, "thaw_cluster");
  event = queued();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AdminEvent>(*event), AdminEvent{ThawCluster{}});  // unsigned, as the event of index + 9

  // With the receiver closed, the same cordon that succeeded above is answered with an error from
  // the client, while block_on itself still succeeds.
  queue_.receiver.close();
  auto closed = rt_->block_on(c.submit_signed(AdminEvent{CordonNode{7}}, "cordon"));
  ASSERT_TRUE(closed.ok());
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error(), (VeskError{"loop_closed", "RedoZU loop has exited"}));
}

TEST_F(VeskFixture, WithAPolicySignaturesAreCheckedAndCountedBeforeAnythingIsQueued) {
  const IceActionProposal freeze = FreezeCluster{WideDuration::from_secs(300)};
  const BlastRadius radius;
  const ByteArray<32> hash = radius.blast_hash();
  const OperatorSignature mine = sign_ice_commit(*op_, freeze, 5, hash);
  const OperatorSignature theirs = sign_ice_commit(*other_, freeze, 5, hash);
  // Flipping one bit breaks the signature but keeps the operator id, so the error has to name the
  // second operator as the one that failed.
  OperatorSignature forged = theirs;
  forged.signature[3] ^= 1;
  // A valid signature by a known operator, but over a different hash. It must fail, or an approval
  // given for one blast radius could be used for another.
  const OperatorSignature over_other_hash = sign_ice_commit(*other_, freeze, 5, ByteArray<32>{1});
  struct Case {
    const char* name;
    uint64_t threshold;
    std::vector<OperatorSignature> sigs;
    std::optional<VeskError> error;
  };
  // The first two rows differ in how they fall short: one signature is below 2 by plain count,
  // while the same operator twice passes that count and fails as 1 distinct. The forged row has
  // two different operators, so it gets past both counts and fails on verification. The unknown
  // operator's row leaves the error empty because its key is random; the loop handles it by name.
  const Case cases[] = {
      {"threshold 2, one signature", 2, {mine},
       VeskError{"insufficient_signatures", "ICE commit requires 2 operator signatures; got 1"}},
      {"threshold 2, one operator twice", 2, {mine, mine},
       VeskError{"insufficient_signatures", "ICE commit requires 2 distinct operator signatures; got 1 distinct"}},
      {"a forged signature", 2, {mine, forged},
       VeskError{"signature_invalid", IceRejection::signature_invalid(other_->origin_hash(),
                                                                       std::string(kSignatureFailedVerification))
                                          .message()}},
      {"signed over another radius", 1, {over_other_hash},
       VeskError{"signature_invalid", IceRejection::signature_invalid(other_->origin_hash(),
                                                                       std::string(kSignatureFailedVerification))
                                          .message()}},
      {"an unknown operator", 1, {sign_ice_commit(*make_keypair_handle(EntityKeypair::generate()), freeze, 5, hash)},
       std::nullopt},
      {"two operators", 2, {mine, theirs}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new client but the same queue, so the accepted case would read a leftover
    // event from an earlier one and fail.
    VeskClient vc = client(with_policy(c.threshold));
    auto r = rt_->block_on(vc.commit_ice(freeze, radius, 5, c.sigs));
    ASSERT_TRUE(r.ok());
    // Matched by the row's text: if the row is renamed without changing this, it falls through to
    // the checks for an accepted commit.
    if (std::string(c.name) == "an unknown operator") {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().code, "not_authorized");
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), *c.error);
      EXPECT_FALSE(queued());
      continue;
    }
    ASSERT_TRUE(r->ok());
    auto event = queued();
    ASSERT_TRUE(event);
    const auto& commit = std::get<SignedIceCommit>(*event);
    EXPECT_EQ(commit.blast_hash, hash);
    EXPECT_EQ(commit.signatures, c.sigs);
    // The issue time is the 5 the operators signed, not the clock's time; the signatures would not
    // verify over any other value.
    EXPECT_EQ(commit.issued_at_ms, 5u);
  }

  // Admin events are signed too, over the clock's wall time.
  VeskClient vc = client(with_policy(1));
  auto admin = rt_->block_on(vc.submit_signed(AdminEvent{UncordonNode{3}}, "uncordon"));
  ASSERT_TRUE(admin.ok() && admin->ok());
  auto event = queued();
  ASSERT_TRUE(event);
  const auto& signed_admin = std::get<SignedAdminCommit>(*event);
  EXPECT_EQ(signed_admin.operator_id, op_->origin_hash());
  EXPECT_EQ(signed_admin.issued_at_ms, wall_clock_ms(clock_));
  // The signed bytes are rebuilt from the event's own fields, which proves that the queued commit
  // can be verified by whoever receives it. The temporary settings live until the end of the full
  // expression, so the registry taken from them stays valid during the call.
  EXPECT_TRUE(check_operator_signature(*with_policy(1).operator_policy, signed_admin.operator_id,
                                       signed_admin.signature,
                                       admin_commit_signing_bytes(signed_admin.event, signed_admin.issued_at_ms))
                  .ok());
}

TEST_F(VeskFixture, PreviewsNameWhatTheSnapshotKnows) {
  RedoZuSnapshot s;
  // Indexing creates the peer with default contents. Inserted as 3 then 1, they are expected in
  // the previews as 1, 3.
  s.peers[3];
  s.peers[1];
  // Chain 10 is the only known chain, with holders 3 and 4; the eviction and cutover rows use 5 as
  // a non-holder and 11 and 12 as unknown chains.
  s.replicas[10].holders = {3, 4};
  s.daemons[20].restart_state.kind = RestartKind::Idle;
  s.daemons[21].restart_state.kind = RestartKind::BackingOff;
  s.in_flight_migrations = std::make_shared<const std::vector<MigrationProgress>>(
      std::vector<MigrationProgress>{MigrationProgress{.daemon_origin = 77}});
  publish(s);
  using K = IceWarningKind;
  struct Case {
    const char* name;
    IceActionProposal proposal;
    BlastRadius expected;
  };
  const WideDuration ttl = WideDuration::from_secs(90);
  // An expected radius lists nodes, chains, daemons, a duration, a float and the warnings.
  // Warnings compare in order, the general one before the specific one. Evicting node 3 from chain
  // 10 gives just the cooldown warning; node 5 is no holder, which adds a second; chain 11 is
  // absent, so the second names the unknown chain instead of the non-holder. An unknown target is
  // still previewed, not refused.
  const Case cases[] = {
      {"freeze", FreezeCluster{ttl}, {{1, 3}, {}, {}, ttl, 0.0f, {{K::ClusterFreezeBlocksOperatorActions}}}},
      {"thaw without a freeze", ThawCluster{}, {{}, {}, {}, {}, 0.0f, {{K::ThawHasNoFreezeToCancel}}}},
      {"flush local", FlushAvoidLists{AvoidFlushLocal{5}},
       {{5}, {}, {}, {}, 0.0f, {{K::AvoidFlushLocalToTargetNodeOnly}}}},
      {"flush on a peer", FlushAvoidLists{AvoidFlushOnPeer{3}},
       {{1, 3}, {}, {}, {}, 0.05f, {{K::AvoidFlushRecoversPeer, 3}}}},
      {"flush everywhere", FlushAvoidLists{AvoidFlushGlobal{}},
       {{1, 3}, {}, {}, {}, 0.1f, {{K::GlobalAvoidFlushMayReEmit}}}},
      {"evict a holder", ForceEvictReplica{10, 3},
       {{3}, {10}, {}, {}, 0.15f, {{K::ForcedEvictionBypassesCooldown, 10, 3}}}},
      {"evict a non-holder", ForceEvictReplica{10, 5},
       {{5},
        {10},
        {},
        {},
        0.15f,
        {{K::ForcedEvictionBypassesCooldown, 10, 5}, {K::ForcedEvictionTargetsNonHolder, 10, 5}}}},
      {"evict from an unknown chain", ForceEvictReplica{11, 5},
       {{5},
        {11},
        {},
        {},
        0.15f,
        {{K::ForcedEvictionBypassesCooldown, 11, 5}, {K::ForcedEvictionTargetsUnknownChain, 11}}}},
      {"restart one backing off", ForceRestartDaemon{DaemonRef{21, "d"}},
       {{}, {}, {DaemonRef{21, "d"}}, {}, 0.0f, {{K::ForcedRestartBypassesBackoff, 21}}}},
      {"restart an idle one", ForceRestartDaemon{DaemonRef{20, "d"}},
       {{},
        {},
        {DaemonRef{20, "d"}},
        {},
        0.0f,
        {{K::ForcedRestartBypassesBackoff, 20}, {K::ForcedRestartDaemonNotInBackoff, 20}}}},
      {"restart an unknown one", ForceRestartDaemon{DaemonRef{22, "d"}},
       {{},
        {},
        {DaemonRef{22, "d"}},
        {},
        0.0f,
        {{K::ForcedRestartBypassesBackoff, 22}, {K::ForcedRestartTargetsUnknownDaemon, 22}}}},
      {"cut over to a holder", ForceCutover{10, 4},
       {{4},
        {10},
        {},
        {},
        0.15f,
        {{K::ForcedCutoverBypassesPlacementScorer, 10, 4}, {K::ForcedCutoverTargetAlreadyHolder, 10, 4}}}},
      {"cut over an unknown chain", ForceCutover{12, 4},
       {{4},
        {12},
        {},
        {},
        0.15f,
        {{K::ForcedCutoverBypassesPlacementScorer, 12, 4}, {K::ForcedCutoverTargetsUnknownChain, 12}}}},
      {"kill a migration in flight", KillMigration{77},
       {{}, {}, {DaemonRef{77, ""}}, {}, 0.0f, {{K::KillMigrationDispatcherIntegrationPending, 77}}}},
      {"kill an unknown migration", KillMigration{78},
       {{}, {}, {}, {}, 0.0f, {{K::KillMigrationDispatcherIntegrationPending, 78}}}},
  };
  VeskClient c = client();
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.ice_preview(cs.proposal);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, cs.expected);
  }
  s.freeze_remaining_ms = 10;
  publish(s);
  // The same client now sees a freeze with 10 ms left, so the thaw warns about resuming work where
  // the table's row had no freeze to cancel.
  EXPECT_EQ(c.ice_preview(ThawCluster{})->warnings, std::vector<IceWarning>{{K::ThawResumesPendingReconciles}});
  // Without the key even a proposal that was previewed a moment ago is refused, whatever the
  // snapshot holds.
  c.clear_provenance_key_for_testing();
  auto refused = c.ice_preview(ThawCluster{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (VeskError{"provenance_unavailable", "this VeskClient could not draw its provenance key"}));
}

TEST_F(VeskFixture, TailsYieldEachNewerEntryOnceThroughTheirFilters) {
  auto failures = std::make_shared<std::vector<FailureRecord>>();
  // Entries 3 to 7: a tail started after 5 must skip three of them and yield 6 and 7.
  for (uint64_t seq = 3; seq <= 7; ++seq) failures->push_back(FailureRecord{seq, "s", "r", 0});
  RedoZuSnapshot s;
  s.recent_failures = failures;
  std::vector<LogRingEntry> logs = {
      {1, 0, LogLevel::Debug, 4, 7, "debug", false},
      {2, 0, LogLevel::Warn, 4, 7, "warn", false},
      {3, 0, LogLevel::Error, 5, 7, "other daemon", false},
  };
  s.log_ring = std::make_shared<const std::vector<LogRingEntry>>(logs);
  std::vector<AdminAuditEntry> audit(3);
  audit[0] = {1, 100, AdminEvent{CordonNode{1}}, {9}, AdminOutcome::unverified(), false};
  audit[1] = {2, 200, AdminEvent{ThawCluster{}}, {9}, AdminOutcome::unverified(), false};
  audit[2] = {3, 300, AdminEvent{ThawCluster{}}, {8}, AdminOutcome::unverified(), false};
  s.admin_audit = std::make_shared<const std::vector<AdminAuditEntry>>(audit);
  publish(s);

  VeskSettings zero;
  // A zero interval is raised to 1 ms, as checked below.
  zero.tail_interval = Duration::zero();
  VeskClient c = client(zero);
  auto tail = c.tail_failures(5);
  EXPECT_EQ(tail.interval(), milliseconds(1));
  auto first = tail.poll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].seq, 6u);
  EXPECT_TRUE(tail.poll().empty());  // the snapshot still holds them all
  failures->push_back(FailureRecord{8, "s", "r", 0});
  s.recent_failures = failures;
  publish(s);
  auto second = tail.poll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].seq, 8u);

  // The debug entry of daemon 4 is below Warn, and the error entry passes the level but belongs to
  // daemon 5, so one entry is left.
  auto warn_of_4 = c.tail_logs(std::nullopt, LogTailFilter{4, std::nullopt, LogLevel::Warn}).poll();
  ASSERT_EQ(warn_of_4.size(), 1u);
  EXPECT_EQ(warn_of_4[0].message, "warn");
  // The second filter field is matched against the 7 that all three entries carry, so 8 yields
  // nothing even at the lowest level used here.
  EXPECT_EQ(c.tail_logs(std::nullopt, LogTailFilter{std::nullopt, 8, LogLevel::Trace}).poll().size(), 0u);

  struct AuditCase {
    const char* name;
    AuditTailFilter filter;
    std::vector<uint64_t> seqs;
  };
  // Both ends of a window are included: 200 to 300 keeps the entries at exactly those times. An
  // inverted window is no error and simply matches nothing. The ICE filter drops the cordon and
  // keeps the two thaws.
  const AuditCase audit_cases[] = {
      {"everything", {}, {1, 2, 3}},
      {"ICE only", {std::nullopt, std::nullopt, std::nullopt, true}, {2, 3}},
      {"one operator", {9, std::nullopt, std::nullopt, false}, {1, 2}},
      {"a window", {std::nullopt, 200, 300, false}, {2, 3}},
      {"an inverted window", {std::nullopt, 300, 200, false}, {}},
  };
  for (const AuditCase& ac : audit_cases) {
    SCOPED_TRACE(ac.name);
    std::vector<uint64_t> seqs;
    // A new tail for each case, since a tail that has been polled would not yield the same entries
    // again.
    for (const auto& e : c.tail_audit(std::nullopt, ac.filter).poll()) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, ac.seqs);
  }
}

// The command line's path end to end: a temporary supervisor, a client
// without a policy, an orderly stop.
TEST(VeskOnARuntime, ACordonIsAuditedUnverifiedBeforeTheStopReturns) {
  auto rt = make_runtime(2);
  ManualClock clock;
  LogCapture logs;
  auto sup = RedoZuRuntime::start(*rt, 7, clock);
  EXPECT_EQ(sup->snapshot()->runtime_epoch_id, sup->epoch_id());  // before any tick
  VeskClient c(make_keypair_handle(EntityKeypair::generate()), sup->handle(), sup->snapshot_cell(), clock);
  auto receipt = rt->block_on(c.submit_signed(AdminEvent{CordonNode{7}}, "cordon"));
  ASSERT_TRUE(receipt.ok() && receipt->ok());
  EXPECT_EQ((*receipt)->commit_id, 1u);
  // A receipt shows only that the event was queued, as the fixture's unread queue demonstrates.
  // The audit record is checked after the stop because the loop has handled the cordon by then.
  auto stopped = rt->block_on(sup->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  // The pointer comes from the supervisor, so everything read through it is read before the reset
  // below.
  const LoopState* state = sup->stopped_state();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->admin_audit().size(), 1u);
  EXPECT_EQ(state->admin_audit()[0].outcome, AdminOutcome::unverified());
  EXPECT_EQ(state->admin_audit()[0].event, AdminEvent{CordonNode{7}});
  // Destroyed here rather than at the end of the scope, so that a warning logged by the destructor
  // would already be captured when the count is taken.
  sup.reset();
  EXPECT_EQ(logs.count("RedoZuRuntime dropped without shutdown — aborted in-flight tasks"), 0u);
}

}  // namespace
}  // namespace zev

/*
 * Checks which signed commits the admin verifier accepts, in what order it refuses the others and
 * what cooldowns it leaves behind. The fixture supplies three registered operators, a manual clock
 * and the settings; a test adjusts the settings, then builds the verifier and passes it commits
 * signed by chosen operators. ICE commits need a threshold of distinct operators and can start a
 * cooldown, while admin commits carry one signature and start none. Expected errors are compared
 * as full text in most cases, so the wording counts as part of the behaviour.
 */
#include "core/redozu/admin_verifier.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "tests/support/python.h"

namespace zev {
namespace {

constexpr uint64_t kNowMs = 1'700'000'000'000;

// Fixed seeds give the same keys and operator ids in every run.
ByteArray<32> seed_of(uint8_t b) {
  ByteArray<32> s{};
  s.fill(b);
  return s;
}

// Operators 1..n registered by their OriginHash; a clock at kNowMs.
class VerifierFixture : public ::testing::Test {
 protected:
  // Operator i uses seed i and sits at ops_[i - 1]. A commit may be up to 400 s old or 60 s ahead
  // of the clock, and a cooldown lasts 30 s. The threshold keeps its default, which a single
  // signature meets in the tests that do not set it.
  VerifierFixture() : clock_(Instant{}, WallTime{std::chrono::milliseconds(kNowMs)}) {
    for (uint8_t i = 1; i <= 3; ++i) ops_.push_back(EntityKeypair::from_secret(seed_of(i)));
    for (const EntityKeypair& op : ops_) settings_.operator_policy[op.origin_hash()] = op.entity_id();
    settings_.max_age = WideDuration::from_millis(400'000);
    settings_.future_skew = WideDuration::from_millis(60'000);
    settings_.cooldown = WideDuration::from_millis(30'000);
  }

  // signers are positions in ops_, and a position may be repeated. Signatures cover the proposal,
  // the issue time and the blast hash, so changing one of these on the returned commit makes them
  // invalid.
  SignedIceCommit ice(IceActionProposal p, std::vector<size_t> signers, uint64_t issued = kNowMs) {
    SignedIceCommit c;
    c.proposal = std::move(p);
    c.issued_at_ms = issued;
    // Must differ from kSimulationRequiredSentinel, or the commit would be refused whatever its
    // signatures.
    c.blast_hash[0] = 1;
    for (size_t i : signers) c.signatures.push_back(sign_ice_commit(ops_[i], c.proposal, issued, c.blast_hash));
    return c;
  }

  ManualClock clock_;
  std::vector<EntityKeypair> ops_;
  AdminVerifierSettings settings_;
};

std::string outcome(const Status<IceRejection>& s) { return s.ok() ? "ok" : s.error().message(); }

TEST_F(VerifierFixture, IceChecksInOrder) {
  settings_.threshold = 2;
  const uint64_t unknown = 999;
  // Issued 500 s ago against a limit of 400 s, and the hash is replaced after signing. Window and
  // signatures are wrong as well, so the message shows that the sentinel is checked before them.
  SignedIceCommit sentinel_and_expired = ice(ThawCluster{}, {0, 1}, kNowMs - 500'000);
  sentinel_and_expired.blast_hash = kSimulationRequiredSentinel;
  SignedIceCommit one_operator_twice = ice(ThawCluster{}, {0, 0});
  SignedIceCommit unknown_among_valid = ice(ThawCluster{}, {0, 1});
  // The 3-byte signature has a wrong length too. The error names the operator, which puts the
  // policy lookup ahead of the length check.
  unknown_among_valid.signatures.insert(unknown_among_valid.signatures.begin() + 1,
                                        OperatorSignature{unknown, Bytes(3, 0)});
  SignedIceCommit short_signature = ice(ThawCluster{}, {0, 1});
  short_signature.signatures[1].signature.resize(63);
  SignedIceCommit forged = ice(ThawCluster{}, {0, 1});
  forged.signatures[1].signature[5] ^= 1;
  // All 65 come from one operator, yet the message says "got 65" and not 1: the number of
  // signatures is capped before distinct operators are counted.
  SignedIceCommit too_many = ice(ThawCluster{}, std::vector<size_t>(65, 0));
  // 64 are all checked: the bad last one is found.
  SignedIceCommit sixty_four = ice(ThawCluster{}, std::vector<size_t>(64, 1));
  // One operator cannot reach the threshold of 2, but the bad signature is what gets reported.
  // Signatures are therefore verified before distinct operators are counted.
  sixty_four.signatures[63].signature[0] ^= 1;

  struct Case {
    const char* name;
    SignedIceCommit commit;
    std::string want;
  };
  const Case cases[] = {
      {"sentinel before window", sentinel_and_expired,
       "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the simulation-required "
       "sentinel)"},
      {"repeated operator counts once", one_operator_twice, "insufficient signatures: got 1, required 2"},
      {"unknown operator, policy looked up before length", unknown_among_valid,
       "operator 999 is not registered in the cluster's operator policy"},
      {"63-byte signature", short_signature,
       "operator " + std::to_string(ops_[1].origin_hash()) + " signature invalid: signature is not 64 bytes (got 63)"},
      {"forged signature", forged,
       "operator " + std::to_string(ops_[1].origin_hash()) +
           " signature invalid: signature failed verification against the registered public key"},
      {"65 signatures", too_many, "insufficient signatures: got 65, required 2"},
      {"64 signatures checked", sixty_four,
       "operator " + std::to_string(ops_[1].origin_hash()) +
           " signature invalid: signature failed verification against the registered public key"},
      {"two operators", ice(ThawCluster{}, {2, 0}), "ok"},
  };
  // The cases share one verifier, so the cooldown check after the loop covers all of them.
  AdminVerifier v(settings_, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(v.verify_ice_commit(c.commit)), c.want);
  }
  // Refusals and a thaw leave no cooldown behind.
  EXPECT_EQ(v.cooldowns(), IceCooldowns{});
}

TEST_F(VerifierFixture, TimeWindowEdgesToTheMillisecond) {
  struct Case {
    int64_t issued_offset_ms;  // from now
    std::string want;
  };
  const std::string now = std::to_string(kNowMs);
  // Both limits are inclusive: an age of exactly 400,000 ms and a lead of exactly 60,000 ms pass,
  // and one millisecond more fails.
  const Case cases[] = {
      {-400'000, "ok"},
      {-400'001, "signed envelope expired \u2014 issued " + std::to_string(kNowMs - 400'001) + " ms, verified at " +
                     now + " ms, max age 400000 ms"},
      {60'000, "ok"},
      {60'001, "signed envelope is from the future \u2014 issued " + std::to_string(kNowMs + 60'001) +
                   " ms, verified at " + now + " ms, future-skew tolerance 60000 ms"},
  };
  AdminVerifier v(settings_, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issued_offset_ms);
    // A negative offset is converted to unsigned, and the sum wraps around to the intended earlier
    // time.
    const uint64_t issued = kNowMs + c.issued_offset_ms;
    EXPECT_EQ(outcome(v.verify_admin_commit(sign_admin_commit(ops_[0], CordonNode{1}, issued))), c.want);
    // A thaw starts no cooldown, so one round cannot block the next.
    EXPECT_EQ(outcome(v.verify_ice_commit(ice(ThawCluster{}, {0}, issued))), c.want);
  }
  // A clock before the epoch reads as 0 ms.
  clock_.set_wall(WallTime{} - std::chrono::hours(1));
  // With the time read as 0, 60,001 is one past the tolerance. A negative time turned into a huge
  // unsigned one would report the commit as expired instead.
  EXPECT_EQ(outcome(v.verify_admin_commit(sign_admin_commit(ops_[0], CordonNode{1}, 60'001))),
            "signed envelope is from the future \u2014 issued 60001 ms, verified at 0 ms, future-skew tolerance "
            "60000 ms");
}

TEST_F(VerifierFixture, AdminCommitsNeedOneSignatureAndStartNoCooldown) {
  // A threshold of 3 has no effect on an admin commit, which passes with its one signature.
  settings_.threshold = 3;
  AdminVerifier v(settings_, clock_);
  SignedAdminCommit freeze = sign_admin_commit(ops_[0], FreezeCluster{WideDuration::from_secs(60)}, kNowMs);
  EXPECT_EQ(outcome(v.verify_admin_commit(freeze)), "ok");
  // The same freeze sent as an ICE commit would start a cluster-wide cooldown.
  EXPECT_EQ(v.cooldowns(), IceCooldowns{});
  // One more second after signing is enough for the signature to stop matching.
  freeze.event = FreezeCluster{WideDuration::from_secs(61)};
  EXPECT_NE(outcome(v.verify_admin_commit(freeze)).find("signature failed verification"), std::string::npos);
  // The signature itself is genuine, but seed 9 is not among the registered operators, so the
  // lookup refuses it.
  SignedAdminCommit stranger = sign_admin_commit(EntityKeypair::from_secret(seed_of(9)), CordonNode{1}, kNowMs);
  EXPECT_EQ(outcome(v.verify_admin_commit(stranger)),
            "operator " + std::to_string(stranger.operator_id) +
                " is not registered in the cluster's operator policy");
}

TEST_F(VerifierFixture, CooldownScopesBlockOnlyTheirOwnKind) {
  struct Scope {
    IceActionProposal p;
    IceCooldownScope want;
  };
  // For evictions and cutovers the second field is the target. Flushes depend on their scope:
  // global is cluster-wide, the other two target the given node.
  const Scope scopes[] = {
      {FreezeCluster{}, {IceCooldownScope::Kind::ClusterWide, 0}},
      {ThawCluster{}, {IceCooldownScope::Kind::None, 0}},
      {FlushAvoidLists{AvoidFlushGlobal{}}, {IceCooldownScope::Kind::ClusterWide, 0}},
      {FlushAvoidLists{AvoidFlushLocal{4}}, {IceCooldownScope::Kind::Target, 4}},
      {FlushAvoidLists{AvoidFlushOnPeer{5}}, {IceCooldownScope::Kind::Target, 5}},
      {ForceEvictReplica{1, 6}, {IceCooldownScope::Kind::Target, 6}},
      {ForceRestartDaemon{}, {IceCooldownScope::Kind::ClusterWide, 0}},
      {ForceCutover{1, 7}, {IceCooldownScope::Kind::Target, 7}},
      {KillMigration{3}, {IceCooldownScope::Kind::ClusterWide, 0}},
  };
  for (const Scope& s : scopes) {
    SCOPED_TRACE(s.p.index());
    EXPECT_EQ(IceCooldownScope::of(s.p), s.want);
  }

  AdminVerifier v(settings_, clock_);
  const std::string blocked_n = "ICE cooldown active: target Some(6) blocked until " +
                                std::to_string(kNowMs + 30'000) + " ms (verifier observed ";
  // Blocks target 6 until 30,000 ms from now. The steps below run one millisecond before that
  // deadline.
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(ForceEvictReplica{1, 6}, {0}))), "ok");
  clock_.set_wall(WallTime{std::chrono::milliseconds(kNowMs + 29'999)});
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(ForceEvictReplica{2, 6}, {0}, kNowMs + 29'999))),
            blocked_n + std::to_string(kNowMs + 29'999) + " ms)");
  // Another target is free while 6 is blocked, and so is the cluster-wide freeze that follows. The
  // freeze then blocks the migration kill, which shares its scope, but not the thaw.
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(ForceCutover{2, 7}, {0}, kNowMs + 29'999))), "ok");
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(FreezeCluster{}, {0}, kNowMs + 29'999))), "ok");
  EXPECT_NE(outcome(v.verify_ice_commit(ice(KillMigration{1}, {0}, kNowMs + 29'999))).find("target None"),
            std::string::npos);
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(ThawCluster{}, {0}, kNowMs + 29'999))), "ok");

  // At the deadline the target is free again; the accepted commit prunes it.
  clock_.set_wall(WallTime{std::chrono::milliseconds(kNowMs + 30'000)});
  // This passes although the cluster-wide cooldown still runs until 59,999 ms after the start: a
  // target is checked only against its own deadline.
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(ForceEvictReplica{3, 6}, {0}, kNowMs + 30'000))), "ok");
  const IceCooldowns after = v.cooldowns();
  // The new deadline counts from the accepted commit, 30,000 + 30,000. The cutover and the freeze
  // were accepted a millisecond earlier, so theirs end at 59,999.
  EXPECT_EQ(after.per_target.at(6), kNowMs + 60'000);
  EXPECT_EQ(after.per_target.at(7), kNowMs + 29'999 + 30'000);
  EXPECT_EQ(after.global_until, kNowMs + 29'999 + 30'000);
}

TEST_F(VerifierFixture, CooldownSaturatesInsteadOfOverflowing) {
  // Adding this to the current time would overflow 64 bits. A wrapped sum could land in the past
  // and end the cooldown at once, so the deadline must stop at the maximum.
  settings_.cooldown = WideDuration::max();
  AdminVerifier v(settings_, clock_);
  EXPECT_EQ(outcome(v.verify_ice_commit(ice(FreezeCluster{}, {0}))), "ok");
  EXPECT_EQ(v.cooldowns().global_until, UINT64_MAX);
}

TEST_F(VerifierFixture, SignaturesFromAnIndependentSignerVerify) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "PyNaCl missing";
  SignedIceCommit c = ice(KillMigration{5}, {});
  // The message comes from the code under test, so the comparison covers key derivation and the
  // signature itself, not the layout of the signed bytes.
  const Bytes message = ice_commit_signing_bytes(c.proposal, c.issued_at_ms, c.blast_hash);
  const auto lines = testing::run_python_lines(
      "from nacl.signing import SigningKey\n"
      "print(SigningKey(" + testing::py_bytes(seed_of(2)) + ").sign(" + testing::py_bytes(message) +
      ").signature.hex())\n");
  ASSERT_EQ(lines.size(), 1u);
  auto sig = hex_decode(lines[0]);
  ASSERT_TRUE(sig.ok());
  // The Python signer used seed 2, which belongs to ops_[1]; any other operator id would make the
  // verification fail.
  c.signatures.push_back(OperatorSignature{ops_[1].origin_hash(), *sig});
  AdminVerifier v(settings_, clock_);
  EXPECT_EQ(outcome(v.verify_ice_commit(c)), "ok");
}

}  // namespace
}  // namespace zev

/*
 * Decides whether a signed commit is accepted, giving a specific rejection for each refusal. An
 * admin commit passes a time window and one signature check. An ICE commit also needs a real
 * simulation hash, a scope that is not cooling down and enough distinct signers, and its
 * acceptance writes a new cooldown. The cooldown table is the state that changes between calls,
 * and it is read and written under mu_.
 */
#include "core/redozu/admin_verifier.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/saturating.h"

namespace zev {

namespace {

// Drops any part below a millisecond, so 1 s and 999,999 ns give 1000. Durations too long for the
// result become UINT64_MAX instead of wrapping to a short limit.
uint64_t whole_millis(WideDuration d) {
  if (d.secs > UINT64_MAX / 1000) return UINT64_MAX;
  return saturating_add(d.secs * 1000, d.nanos / 1'000'000);
}

}  // namespace

// The visitor has one overload per action, so a new action does not compile until its scope is
// chosen here. Nodes, peers, victims and cutover targets share one key space: evicting from 7 also
// holds back a cutover to 7.
IceCooldownScope IceCooldownScope::of(const IceActionProposal& p) {
  struct Scope {
    IceCooldownScope operator()(const FreezeCluster&) const { return {Kind::ClusterWide, 0}; }
    // Neither blocked by a cooldown nor starting one, so a thaw can follow a freeze at once.
    IceCooldownScope operator()(const ThawCluster&) const { return {Kind::None, 0}; }
    IceCooldownScope operator()(const FlushAvoidLists& f) const {
      if (const auto* l = std::get_if<AvoidFlushLocal>(&f.scope)) return {Kind::Target, l->node};
      if (const auto* o = std::get_if<AvoidFlushOnPeer>(&f.scope)) return {Kind::Target, o->peer};
      // Only the global flush gets here, the two narrower scopes having returned above.
      return {Kind::ClusterWide, 0};
    }
    IceCooldownScope operator()(const ForceEvictReplica& e) const { return {Kind::Target, e.victim}; }
    IceCooldownScope operator()(const ForceRestartDaemon&) const { return {Kind::ClusterWide, 0}; }
    IceCooldownScope operator()(const ForceCutover& c) const { return {Kind::Target, c.target}; }
    IceCooldownScope operator()(const KillMigration&) const { return {Kind::ClusterWide, 0}; }
  };
  return std::visit(Scope{}, p);
}

AdminVerifier::AdminVerifier(AdminVerifierSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

uint64_t AdminVerifier::now_ms() const {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch());
  // A time before the epoch becomes 0, since casting a negative count to unsigned would give an
  // enormous time.
  return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

Status<IceRejection> AdminVerifier::check_window(uint64_t issued_at_ms, uint64_t now) const {
  // Splitting on which time is later keeps both unsigned subtractions from wrapping. Both limits
  // are inclusive: with the default settings a commit 60,000 ms ahead passes and 60,001 is
  // refused, while an age of 300,000 ms passes and 300,001 has expired.
  if (now < issued_at_ms) {
    const uint64_t tolerance = whole_millis(settings_.future_skew);
    if (issued_at_ms - now > tolerance) return err(IceRejection::from_future(issued_at_ms, now, tolerance));
    return {};
  }
  const uint64_t max_age = whole_millis(settings_.max_age);
  if (now - issued_at_ms > max_age) return err(IceRejection::expired(issued_at_ms, now, max_age));
  return {};
}

// An unregistered operator is reported as not authorized, apart from a registered one whose
// signature fails, so the caller can tell the two cases apart.
Status<IceRejection> check_operator_signature(const OperatorRegistry& policy, uint64_t operator_id,
                                              const Bytes& signature, ByteSpan message) {
  const OperatorVerification v =
      verify_operator_signature(policy, OperatorSignatureEntry{signature, operator_id}, message);
  switch (v.kind) {
    case OperatorVerification::Kind::Verified:
      return {};
    case OperatorVerification::Kind::NotRegistered:
      return err(IceRejection::not_authorized(operator_id));
    case OperatorVerification::Kind::Rejected:
      break;
  }
  // The length refusal keeps the checker's text; any other is the key's.
  if (signature.size() != kSignatureSize) return err(IceRejection::signature_invalid(operator_id, v.reason));
  return err(IceRejection::signature_invalid(operator_id, std::string(kSignatureFailedVerification)));
}

Status<IceRejection> AdminVerifier::check_signature(uint64_t operator_id, const Bytes& signature,
                                                    ByteSpan message) const {
  return check_operator_signature(settings_.operator_policy, operator_id, signature, message);
}

Status<IceRejection> AdminVerifier::verify_admin_commit(const SignedAdminCommit& c) const {
  const uint64_t now = now_ms();
  ZEV_TRY(check_window(c.issued_at_ms, now));
  // The signed message is rebuilt from the commit's own event and issue time, the same time the
  // window check has just used.
  return check_signature(c.operator_id, c.signature, admin_commit_signing_bytes(c.event, c.issued_at_ms));
}

Status<IceRejection> AdminVerifier::verify_ice_commit(const SignedIceCommit& c) {
  // Comes first because it needs neither the clock nor the lock.
  if (c.blast_hash == kSimulationRequiredSentinel) return err(IceRejection::simulation_required());
  const uint64_t now = now_ms();
  ZEV_TRY(check_window(c.issued_at_ms, now));
  const IceCooldownScope scope = IceCooldownScope::of(c.proposal);
  {
    // The braces end this lock before the signature checks. std::mutex is not recursive, so the
    // lock taken further down would otherwise be a second one on the same thread.
    std::lock_guard lock(mu_);
    // A commit is held back only by a cooldown of its own kind: a cluster-wide one does not stop a
    // targeted action, nor the reverse. A cooldown ending exactly at now no longer blocks.
    if (scope.kind == IceCooldownScope::Kind::ClusterWide && cooldowns_.global_until &&
        *cooldowns_.global_until > now) {
      return err(IceRejection::cooldown(std::nullopt, *cooldowns_.global_until, now));
    }
    if (scope.kind == IceCooldownScope::Kind::Target) {
      auto it = cooldowns_.per_target.find(scope.target);
      if (it != cooldowns_.per_target.end() && it->second > now) {
        return err(IceRejection::cooldown(scope.target, it->second, now));
      }
    }
  }
  const Bytes message = ice_commit_signing_bytes(c.proposal, c.issued_at_ms, c.blast_hash);
  // The limit is the larger of the threshold and 64, so a high threshold stays reachable:
  // threshold 3 allows 64 signatures, threshold 100 allows 100.
  const uint64_t got = c.signatures.size();
  // A longer list is refused before any check, bounding the work per commit.
  if (got > std::max(settings_.threshold, kMaxCheckedSignatures)) {
    return err(IceRejection::insufficient(got, settings_.threshold));
  }
  // A set, so that an operator signing twice counts once: ids 7, 7 and 9 make two signers and fall
  // short of a threshold of 3.
  std::set<uint64_t> signers;
  for (const OperatorSignature& s : c.signatures) {
    // One bad signature refuses the whole commit, even when the others would meet the threshold.
    ZEV_TRY(check_signature(s.operator_id, s.signature, message));
    signers.insert(s.operator_id);
  }
  if (signers.size() < settings_.threshold) return err(IceRejection::insufficient(signers.size(), settings_.threshold));

  // Counted from the time read at the start: with now at 1,000,000 and the default 300 s, the
  // scope is held until 1,300,000.
  const uint64_t until = saturating_add(now, whole_millis(settings_.cooldown));
  std::lock_guard lock(mu_);
  if (scope.kind == IceCooldownScope::Kind::ClusterWide) cooldowns_.global_until = until;
  if (scope.kind == IceCooldownScope::Kind::Target) cooldowns_.per_target[scope.target] = until;
  // Ended entries no longer block anything, so dropping them keeps the map from growing with old
  // targets. With a cooldown of zero, the entry just written goes too.
  std::erase_if(cooldowns_.per_target, [now](const auto& e) { return e.second <= now; });
  if (cooldowns_.global_until && *cooldowns_.global_until <= now) cooldowns_.global_until.reset();
  return {};
}

IceCooldowns AdminVerifier::cooldowns() const {
  // Returns a copy, which may still list ended cooldowns because they are pruned only when an ICE
  // commit is accepted.
  std::lock_guard lock(mu_);
  return cooldowns_;
}

}  // namespace zev

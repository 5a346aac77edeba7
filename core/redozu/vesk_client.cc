/*
 * Turns operator requests into events on the supervisor's queue and answers questions from its
 * latest published snapshot. Ordinary events and ICE commits both end in queue(), which submits
 * the event and numbers the receipt; with an operator policy they are signed or checked first. A
 * preview changes nothing: the caller passes its radius back to commit_ice, where its hash becomes
 * part of the message the operators sign. The tails poll the same snapshot cell and differ in the
 * ring they read and the filter they apply.
 */
#include "core/redozu/vesk_client.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/redozu/admin_verifier.h"
#include "platform/all_zero.h"
#include "platform/random.h"

namespace zev {
namespace {

std::vector<uint64_t> all_peers(const RedoZuSnapshot& s) {
  std::vector<uint64_t> out;
  out.reserve(s.peers.size());
  for (const auto& [node, row] : s.peers) out.push_back(node);
  return out;
}

// What a and b hold depends on the kind: an eviction warning carries the chain and the victim, a
// peer flush just the peer. Unused ones stay 0.
IceWarning warn(IceWarningKind kind, uint64_t a = 0, uint64_t b = 0) { return IceWarning{kind, a, b}; }

}  // namespace

// The variant's index picks the name, so the table must keep the order of AdminEvent's
// alternatives: index 0 gives "enter_maintenance", index 2 gives "drain". The array takes its size
// from the variant, so a surplus name fails to compile, but a missing or misplaced one does not.
std::string_view vesk_event_kind(const AdminEvent& event) {
  static constexpr std::array<std::string_view, std::variant_size_v<AdminEvent>> kKinds = {
      "enter_maintenance", "exit_maintenance", "drain",          "cordon",
      "uncordon",          "restart_all_daemons", "clear_avoid_list", "drop_replicas",
      "invalidate_placement", "freeze_cluster", "thaw_cluster",   "flush_avoid_lists",
      "force_evict_replica", "force_restart_daemon", "force_cutover", "kill_migration",
  };
  return kKinds[event.index()];
}

VeskError VeskError::from(const SubmitError& e) { return {std::string(e.code()), std::string(e.message())}; }

VeskError VeskError::from(const IceRejection& r) { return {std::string(r.kind_string()), r.message()}; }

// The operator id is read from the keypair_ member after the parameter was moved into it, which
// relies on keypair_ being declared first. Without a keypair the id is 0; with an operator policy
// the keypair must be present, since submit_signed dereferences it.
VeskClient::VeskClient(EntityKeypairHandle keypair, RedoZuHandle handle, std::shared_ptr<SnapshotCell> snapshots,
                       Clock& clock, VeskSettings settings)
    : keypair_(std::move(keypair)),
      operator_id_(keypair_ ? keypair_->origin_hash() : 0),
      handle_(std::move(handle)),
      snapshots_(std::move(snapshots)),
      clock_(clock),
      settings_(std::move(settings)) {
  // A failed source leaves the key zero, and previews are then refused.
  if (!try_random_bytes(MutableByteSpan(provenance_key_.data(), provenance_key_.size())).ok()) provenance_key_.fill(0);
}

// Resumes into members after the wait, so the client must outlive the awaited call.
asio::awaitable<Result<VeskReceipt, VeskError>> VeskClient::queue(RedoZuEvent event, std::string event_kind) {
  RedoZuHandle producer = handle_;
  // An asio awaitable starts lazily: nothing is submitted until the co_await below.
  asio::awaitable<Result<void, SubmitError>> submitting = producer.submit(std::move(event));
  Result<void, SubmitError> submitted = co_await std::move(submitting);
  if (!submitted.ok()) co_return err(VeskError::from(submitted.error()));
  // fetch_add returns the old value, hence the + 1: the first success gets 1. A refused submission
  // has already returned and uses up no number.
  const uint64_t id = commit_counter_->fetch_add(1) + 1;
  co_return VeskReceipt{std::move(event_kind), id, operator_id_, wall_clock_ms(clock_)};
}

asio::awaitable<Result<VeskReceipt, VeskError>> VeskClient::submit_signed(AdminEvent event, std::string event_kind) {
  // Copied, not moved, because the signing branch still needs the event; there the signed commit
  // replaces this plain copy.
  RedoZuEvent queued = event;
  if (settings_.operator_policy) {
    queued = sign_admin_commit(*keypair_, std::move(event), wall_clock_ms(clock_));
  }
  asio::awaitable<Result<VeskReceipt, VeskError>> q = queue(std::move(queued), std::move(event_kind));
  co_return co_await std::move(q);
}

Result<BlastRadius, VeskError> VeskClient::ice_preview(const IceActionProposal& proposal) const {
  if (all_zero(provenance_key_)) {
    return err(VeskError{"provenance_unavailable", "this VeskClient could not draw its provenance key"});
  }
  // Loaded once, so that every lookup below sees the same tick and the rows stay alive while they
  // are read.
  const std::shared_ptr<const RedoZuSnapshot> snap = snapshots_->latest.load();
  BlastRadius r;
  using K = IceWarningKind;
  // A freeze touches every peer in the snapshot, and its whole ttl counts as delay: a ttl of 60
  // seconds is reported as a 60-second drain delay.
  if (const auto* freeze = std::get_if<FreezeCluster>(&proposal)) {
    r.affected_nodes = all_peers(*snap);
    r.estimated_drain_delay = freeze->ttl;
    r.warnings = {warn(K::ClusterFreezeBlocksOperatorActions)};
  } else if (std::holds_alternative<ThawCluster>(proposal)) {
    r.warnings = {warn(snap->freeze_remaining_ms ? K::ThawResumesPendingReconciles : K::ThawHasNoFreezeToCancel)};
  } else if (const auto* flush = std::get_if<FlushAvoidLists>(&proposal)) {
    // The wider the scope, the larger the fixed stability delta: none for one node's own list,
    // 0.05 for one peer on all nodes, 0.1 for everything. The deltas are constants, not computed
    // from the snapshot.
    if (const auto* local = std::get_if<AvoidFlushLocal>(&flush->scope)) {
      r.affected_nodes = {local->node};
      r.warnings = {warn(K::AvoidFlushLocalToTargetNodeOnly)};
    } else if (const auto* peer = std::get_if<AvoidFlushOnPeer>(&flush->scope)) {
      r.affected_nodes = all_peers(*snap);
      r.placement_stability_delta = 0.05f;
      r.warnings = {warn(K::AvoidFlushRecoversPeer, peer->peer)};
    } else {
      r.affected_nodes = all_peers(*snap);
      r.placement_stability_delta = 0.1f;
      r.warnings = {warn(K::GlobalAvoidFlushMayReEmit)};
    }
  } else if (const auto* evict = std::get_if<ForceEvictReplica>(&proposal)) {
    r.affected_nodes = {evict->victim};
    r.affected_replicas = {evict->chain};
    r.placement_stability_delta = 0.15f;
    r.warnings = {warn(K::ForcedEvictionBypassesCooldown, evict->chain, evict->victim)};
    // Doubtful targets add a warning but do not fail the preview. If chain 7 is held by nodes 1
    // and 2, evicting node 3 from it gives the bypass warning plus the non-holder one; a chain
    // without a row gets the unknown-chain warning instead, as there are no holders to look in.
    auto row = snap->replicas.find(evict->chain);
    if (row == snap->replicas.end()) {
      r.warnings.push_back(warn(K::ForcedEvictionTargetsUnknownChain, evict->chain));
    } else if (!row->second.holders.contains(evict->victim)) {
      r.warnings.push_back(warn(K::ForcedEvictionTargetsNonHolder, evict->chain, evict->victim));
    }
  } else if (const auto* restart = std::get_if<ForceRestartDaemon>(&proposal)) {
    const uint64_t id = restart->daemon.id;
    r.affected_daemons = {restart->daemon};
    r.warnings = {warn(K::ForcedRestartBypassesBackoff, id)};
    auto row = snap->daemons.find(id);
    if (row == snap->daemons.end()) {
      r.warnings.push_back(warn(K::ForcedRestartTargetsUnknownDaemon, id));
    } else if (row->second.restart_state.kind == RestartKind::Idle) {
      // An idle daemon has no backoff for the forced restart to skip, so the operator is told.
      r.warnings.push_back(warn(K::ForcedRestartDaemonNotInBackoff, id));
    }
  } else if (const auto* cutover = std::get_if<ForceCutover>(&proposal)) {
    r.affected_nodes = {cutover->target};
    r.affected_replicas = {cutover->chain};
    r.placement_stability_delta = 0.15f;
    r.warnings = {warn(K::ForcedCutoverBypassesPlacementScorer, cutover->chain, cutover->target)};
    auto row = snap->replicas.find(cutover->chain);
    if (row == snap->replicas.end()) {
      r.warnings.push_back(warn(K::ForcedCutoverTargetsUnknownChain, cutover->chain));
    } else if (row->second.holders.contains(cutover->target)) {
      // The reverse of the eviction test: here it is a target that already holds the chain that
      // draws the warning.
      r.warnings.push_back(warn(K::ForcedCutoverTargetAlreadyHolder, cutover->chain, cutover->target));
    }
  } else if (const auto* kill = std::get_if<KillMigration>(&proposal)) {
    const auto& rows = *snap->in_flight_migrations;
    // The daemon is listed as affected only while its migration is in the snapshot; the warning is
    // given either way.
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const MigrationProgress& m) { return m.daemon_origin == kill->migration; })) {
      r.affected_daemons = {DaemonRef{kill->migration, ""}};
    }
    r.warnings = {warn(K::KillMigrationDispatcherIntegrationPending, kill->migration)};
  }
  return r;
}

// The checks run from cheap to costly, and nothing is queued until all have passed. The arguments
// are taken by value because the coroutine may suspend while it still needs them.
asio::awaitable<Result<VeskReceipt, VeskError>> VeskClient::commit_ice(IceActionProposal proposal, BlastRadius radius,
                                                                       uint64_t issued_at_ms,
                                                                       std::vector<OperatorSignature> signatures) {
  const ByteArray<32> hash = radius.blast_hash();
  const uint64_t threshold = settings_.ice_threshold;
  // A plain count, before any signature is verified; with a policy, distinct signers are counted
  // again below.
  if (signatures.size() < threshold) {
    co_return err(VeskError{"insufficient_signatures", "ICE commit requires " + std::to_string(threshold) +
                                                           " operator signatures; got " +
                                                           std::to_string(signatures.size())});
  }
  // Built while the proposal is still whole, as it is moved into the signed commit later. On the
  // signed path the event serves only to name the receipt's kind.
  AdminEvent event = to_admin_event(proposal);
  std::string kind(vesk_event_kind(event));
  if (!settings_.operator_policy) {
    asio::awaitable<Result<VeskReceipt, VeskError>> q = queue(RedoZuEvent(std::move(event)), std::move(kind));
    co_return co_await std::move(q);
  }
  // The signed bytes cover the proposal, the issue time and the radius hash, so each operator must
  // have signed exactly these three values; a changed radius makes the signatures fail.
  const Bytes message = ice_commit_signing_bytes(proposal, issued_at_ms, hash);
  std::set<uint64_t> signers;
  for (const OperatorSignature& s : signatures) {
    auto checked = check_operator_signature(*settings_.operator_policy, s.operator_id, s.signature, message);
    // One bad signature refuses the whole commit, even if the others would reach the threshold.
    if (!checked.ok()) co_return err(VeskError::from(checked.error()));
    signers.insert(s.operator_id);
  }
  // The set drops repeats: with a threshold of 2, two valid signatures by operator 5 pass the
  // first count but leave one signer here and are refused.
  if (signers.size() < threshold) {
    co_return err(VeskError{"insufficient_signatures", "ICE commit requires " + std::to_string(threshold) +
                                                           " distinct operator signatures; got " +
                                                           std::to_string(signers.size()) + " distinct"});
  }
  SignedIceCommit commit{std::move(signatures), std::move(proposal), issued_at_ms, hash};
  asio::awaitable<Result<VeskReceipt, VeskError>> q = queue(RedoZuEvent(std::move(commit)), std::move(kind));
  co_return co_await std::move(q);
}

RingTail<AdminAuditEntry> VeskClient::tail_audit(std::optional<uint64_t> after, AuditTailFilter filter) const {
  // The extractor's reference return type matters: returning the vector by value would leave the
  // tail reading a destroyed temporary. The filter is captured by copy because the tail outlives
  // this call. Without `after` the tail starts from 0 and yields every held entry with a seq of 1
  // or more.
  return RingTail<AdminAuditEntry>(
      snapshots_, clock_, settings_.tail_interval, after.value_or(0),
      [](const RedoZuSnapshot& s) -> const std::vector<AdminAuditEntry>& { return *s.admin_audit; },
      [filter](const AdminAuditEntry& e) {
        if (filter.ice_only && !is_ice_event(e.event)) return false;
        // One match suffices, so a commit with several signers shows up for each of them.
        if (filter.operator_id && std::find(e.operator_ids.begin(), e.operator_ids.end(), *filter.operator_id) ==
                                      e.operator_ids.end()) {
          return false;
        }
        // With since 1000 and until 2000, entries committed at 1000 and at 2000 pass and one at
        // 2001 does not.
        if (filter.since_ms && e.committed_at_ms < *filter.since_ms) return false;
        if (filter.until_ms && e.committed_at_ms > *filter.until_ms) return false;
        return true;
      });
}

// The set conditions must all hold. An entry that fails them still advances the tail's position,
// so it is not looked at again.
RingTail<LogRingEntry> VeskClient::tail_logs(std::optional<uint64_t> after, LogTailFilter filter) const {
  return RingTail<LogRingEntry>(
      snapshots_, clock_, settings_.tail_interval, after.value_or(0),
      [](const RedoZuSnapshot& s) -> const std::vector<LogRingEntry>& { return *s.log_ring; },
      [filter](const LogRingEntry& e) {
        if (filter.daemon_id && e.daemon_id != filter.daemon_id) return false;
        if (filter.node_id && e.node_id != filter.node_id) return false;
        // An entry exactly at min_level passes.
        return e.level >= filter.min_level;
      });
}

RingTail<FailureRecord> VeskClient::tail_failures(std::optional<uint64_t> after) const {
  return RingTail<FailureRecord>(
      snapshots_, clock_, settings_.tail_interval, after.value_or(0),
      [](const RedoZuSnapshot& s) -> const std::vector<FailureRecord>& { return *s.recent_failures; },
      [](const FailureRecord&) { return true; });
}

}  // namespace zev

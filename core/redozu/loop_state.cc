/*
 * Sends each event down a path chosen by its type. Log lines end in the log ring and chain;
 * observations and intents are folded into the cluster view. Administrative events first get an
 * outcome from the freeze, verifier and replay checks, are audited whatever that outcome is, and
 * change state only if not rejected. An accepted event may also abort a migration, and after a
 * fold the maintenance observer is told if a drain began or ended.
 */
#include "core/redozu/loop_state.h"

#include "platform/blake3.h"
#include "platform/log.h"
#include "platform/panic.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuLoop = "redozu";

constexpr const char* kFreezeKind = "freeze_in_effect";
constexpr const char* kFreezeMessage =
    "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock";

// Increments before returning, so the first number is 1 and 0 is never handed out. At the maximum
// it calls bug rather than wrapping, which would reuse numbers.
uint64_t next_seq(uint64_t& counter, const char* overflow) {
  if (counter == UINT64_MAX) bug(overflow);
  return ++counter;
}

}  // namespace

LoopState::LoopState(RedoZuConfig config, LoopSinks sinks, const Clock& clock)
    : config_(config), sinks_(std::move(sinks)), clock_(clock) {
  // Later code dereferences these three without a null check, so a missing one has to be caught
  // here; the verifier, observer and failure ring are tested before use.
  if (!sinks_.audit_chain || !sinks_.log_chain || !sinks_.aborter) bug("LoopState: chains and aborter are required");
}

// The freeze ends exactly at freeze_until: at that instant the comparison is false and ordinary
// events pass again. ICE events pass during a freeze, since otherwise a thaw could not get in.
bool LoopState::frozen_for(const AdminEvent& e) const {
  return state_.freeze_until && now() < *state_.freeze_until && !is_ice_event(e);
}

// Ring first, chain second: the entry stays visible in memory even if the chain refuses it, and a
// refusal does not stop the caller from applying the event.
void LoopState::append_admin_audit(const AdminEvent& event, std::vector<uint64_t> operator_ids,
                                   AdminOutcome outcome) {
  AdminAuditEntry entry;
  entry.committed_at_ms = wall_clock_ms(clock_);
  entry.seq = next_seq(admin_audit_seq_, "admin_audit_seq overflowed u64 — runaway producer or counter corruption");
  entry.event = event;
  entry.operator_ids = std::move(operator_ids);
  entry.outcome = std::move(outcome);
  audit_ring_.push_back(entry);
  while (audit_ring_.size() > kAdminAuditRingCapacity) audit_ring_.pop_front();
  if (auto appended = sinks_.audit_chain->append(entry); !appended) {
    ZEV_LOG_WARN(kLogRedozuLoop, "admin-audit-chain append failed — ring entry marked chain_pending",
                 log_field("seq", entry.seq), log_field("error", appended.error().message()));
    // Trimming removes from the front, so the back is still the entry pushed above. The flag goes
    // on the ring's copy because the local entry is discarded on return.
    audit_ring_.back().chain_pending = true;
  }
}

void LoopState::apply_accepted(const AdminEvent& event) {
  // A drop aimed at this node also becomes a standing intent per chain, which the reconcile pass
  // turns into DropReplica while this node holds the chain. Drops for other nodes only reach the
  // fold.
  if (const auto* drop = std::get_if<DropReplicas>(&event); drop && drop->node == config_.this_node) {
    for (uint64_t chain : drop->chains) local_replica_intents[chain] = true;
  }
  fold_admin_event(state_, event, config_.this_node, clock_);
  dispatch_migration_abort(event);
  notify_maintenance_observer();
}

void LoopState::apply_unsigned(const AdminEvent& event) {
  if (frozen_for(event)) {
    append_admin_audit(event, {}, AdminOutcome::rejected(kFreezeKind, kFreezeMessage));
    ZEV_LOG_WARN(kLogRedozuLoop, "rejected unsigned AdminEvent — cluster is frozen and the event is non-ICE",
                 log_field("kind", kFreezeKind));
    return;
  }
  // A supervisor that verifies commits takes operator input only signed:
  // an unsigned event would bypass every check the verifier makes.
  if (sinks_.verifier) {
    append_admin_audit(event, {},
                       AdminOutcome::rejected("unsigned_refused",
                                              "unsigned admin events are refused where commits are verified"));
    ZEV_LOG_WARN(kLogRedozuLoop, "rejected unsigned AdminEvent — an admin verifier is installed",
                 log_field("kind", "unsigned_refused"));
    return;
  }
  append_admin_audit(event, {}, AdminOutcome::unverified());
  apply_accepted(event);
}

// Tests and records in one step, so it must run only after verification has succeeded: a commit
// asked about twice counts as replayed the second time. Needs a verifier, whose max age sets how
// long keys are kept.
bool LoopState::replayed(uint64_t operator_id, uint64_t issued_at_ms, const ByteArray<32>& digest) {
  const uint64_t now_ms = wall_clock_ms(clock_);
  const uint64_t max_age_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                sinks_.verifier->settings().max_age.to_runtime())
                                .count());
  // Entries past the verifier's window can no longer pass it, so they are
  // forgotten; the set stays bounded by what fits in one window.
  std::erase_if(seen_, [&](const auto& k) {
    const uint64_t issued = std::get<1>(k);
    // The first test keeps the unsigned subtraction from wrapping for commits dated ahead of this
    // clock; those stay in the set. With a max age of 5000 ms and now at 20000, a commit issued at
    // 14000 is forgotten and one issued at 15000 is kept.
    return now_ms > issued && now_ms - issued > max_age_ms;
  });
  return !seen_.insert({operator_id, issued_at_ms, digest}).second;
}

// The checks run from freeze to ICE to signature to replay, and the first that fails decides the
// outcome. Replay comes last because it stores the key: a commit with a bad signature must not
// mark a later good one as seen.
void LoopState::apply_signed_admin(const SignedAdminCommit& c) {
  if (frozen_for(c.event)) {
    append_admin_audit(c.event, {c.operator_id}, AdminOutcome::rejected(kFreezeKind, kFreezeMessage));
    ZEV_LOG_WARN(kLogRedozuLoop, "rejected SignedAdminCommit — cluster is frozen and the event is non-ICE",
                 log_field("kind", kFreezeKind));
    return;
  }
  AdminOutcome outcome = AdminOutcome::unverified();
  if (sinks_.verifier) {
    outcome = AdminOutcome::accepted();
    if (is_ice_event(c.event)) {
      // ICE actions carry their own threshold and cooldown; a single admin
      // signature must not stand in for them.
      outcome = AdminOutcome::rejected("ice_requires_ice_commit",
                                       "ICE actions are accepted only as signed ICE commits");
    } else if (auto verified = sinks_.verifier->verify_admin_commit(c); !verified) {
      outcome = AdminOutcome::rejected(std::string(verified.error().kind_string()), verified.error().message());
    } else if (replayed(c.operator_id, c.issued_at_ms, blake3(admin_commit_signing_bytes(c.event, c.issued_at_ms)))) {
      outcome = AdminOutcome::rejected("replayed", "this signed commit was already applied");
    }
  }
  append_admin_audit(c.event, {c.operator_id}, outcome);
  if (outcome.kind == AdminOutcomeKind::Rejected) {
    ZEV_LOG_WARN(kLogRedozuLoop, "rejected SignedAdminCommit — signature verification failed",
                 log_field("kind", outcome.rejection_kind), log_field("error", outcome.message));
    return;
  }
  apply_accepted(c.event);
}

// Has no freeze check, as ICE commits must work during a freeze. It folds directly instead of
// through apply_accepted, so no local replica intents are written here.
void LoopState::apply_signed_ice(const SignedIceCommit& c) {
  AdminOutcome outcome = AdminOutcome::unverified();
  if (sinks_.verifier) {
    outcome = AdminOutcome::accepted();
    const uint64_t first_op = c.signatures.empty() ? 0 : c.signatures.front().operator_id;
    const ByteArray<32> digest = blake3(ice_commit_signing_bytes(c.proposal, c.issued_at_ms, c.blast_hash));
    if (auto verified = sinks_.verifier->verify_ice_commit(c); !verified) {
      outcome = AdminOutcome::rejected(std::string(verified.error().kind_string()), verified.error().message());
    } else if (replayed(first_op, c.issued_at_ms, digest)) {
      outcome = AdminOutcome::rejected("replayed", "this signed commit was already applied");
    }
  }
  std::vector<uint64_t> ops;
  ops.reserve(c.signatures.size());
  for (const OperatorSignature& s : c.signatures) ops.push_back(s.operator_id);
  const AdminEvent event = to_admin_event(c.proposal);
  append_admin_audit(event, std::move(ops), outcome);
  if (outcome.kind == AdminOutcomeKind::Rejected) {
    ZEV_LOG_WARN(kLogRedozuLoop, "rejected SignedIceCommit — signature verification failed",
                 log_field("kind", outcome.rejection_kind), log_field("error", outcome.message));
    return;
  }
  fold_admin_event(state_, event, config_.this_node, clock_);
  dispatch_migration_abort(event);
  notify_maintenance_observer();
}

void LoopState::append_log(const LogLine& line) {
  LogRingEntry entry;
  entry.ts_ms = wall_clock_ms(clock_);
  entry.seq = next_seq(log_seq_, "log_seq overflowed u64 — runaway producer or counter corruption");
  entry.level = line.level;
  entry.daemon_id = line.daemon_id;
  entry.node_id = config_.this_node;
  entry.message = line.message;
  log_ring_.push_back(entry);
  while (log_ring_.size() > kLogRingCapacity) log_ring_.pop_front();
  if (auto appended = sinks_.log_chain->append(entry); !appended) {
    ZEV_LOG_WARN(kLogRedozuLoop, "log-chain append failed — ring entry marked chain_pending",
                 log_field("seq", entry.seq), log_field("error", appended.error().message()));
    log_ring_.back().chain_pending = true;
  }
}

void LoopState::record_failure(std::string source, std::string reason) {
  if (!sinks_.failure_ring) {
    ZEV_LOG_WARN(kLogRedozuLoop, "runtime-side failure surfaced but executor handles aren't wired",
                 log_field("source", source), log_field("reason", reason));
    return;
  }
  zev::record_failure(*sinks_.failure_ring, sinks_.failure_chain.get(), clock_, std::move(source),
                      std::move(reason));
}

// Runs after the event has been audited and folded, so a failed abort undoes nothing; it is
// recorded as a failure instead.
void LoopState::dispatch_migration_abort(const AdminEvent& event) {
  const auto* kill = std::get_if<KillMigration>(&event);
  if (!kill) return;
  const std::string source = "kill-migration:" + std::to_string(kill->migration);
  // With a verifier installed, a no-op aborter is reported as a failure without being called.
  // Without one, its abort is called like any other.
  if (sinks_.aborter->is_noop() && sinks_.verifier) {
    record_failure(source,
                   "no-op migration aborter installed while admin verifier is wired — chain commit landed but "
                   "KillMigration is a no-op on this node");
    return;
  }
  if (auto aborted = sinks_.aborter->abort(kill->migration); !aborted) {
    const std::string text = aborted.error().message();
    ZEV_LOG_WARN(kLogRedozuLoop, "migration-abort dispatcher failed — chain commit landed but migration may continue",
                 log_field("migration", kill->migration), log_field("error", text));
    record_failure(source, "migration-abort dispatcher error: " + text);
  }
}

// Called after a fold and compares the kind with the last one seen, so a change is signalled once
// however many events follow.
void LoopState::notify_maintenance_observer() {
  const uint8_t kind = state_.local_maintenance.index();
  if (!sinks_.observer) {
    last_notified_kind_ = kind;
    return;
  }
  if (kind == last_notified_kind_) return;
  const uint8_t previous = last_notified_kind_;
  last_notified_kind_ = kind;
  const auto k = static_cast<MaintenanceKind>(kind);
  if (k == MaintenanceKind::EnteringMaintenance) {
    // A drain without its own deadline gets the default counted from now; saturating addition
    // keeps a huge default from overflowing.
    const Instant deadline = state_.local_maintenance.deadline.value_or(
        saturating_add(now(), config_.default_drain_deadline));
    sinks_.observer->signal(DrainStarted{deadline});
  } else if (previous == static_cast<uint8_t>(MaintenanceKind::EnteringMaintenance) &&
             (k == MaintenanceKind::Maintenance || k == MaintenanceKind::DrainFailed)) {
    sinks_.observer->signal(DrainEnded{});
  }
}

// Administrative events, signed commits and log lines return from their own handlers; the intent
// events store their wish in a map and then, like observations, go on to the fold.
void LoopState::apply(const RedoZuEvent& event) {
  if (const auto* admin = std::get_if<AdminEvent>(&event)) return apply_unsigned(*admin);
  if (const auto* ice = std::get_if<SignedIceCommit>(&event)) return apply_signed_ice(*ice);
  if (const auto* signed_admin = std::get_if<SignedAdminCommit>(&event)) return apply_signed_admin(*signed_admin);
  if (const auto* line = std::get_if<LogLine>(&event)) return append_log(*line);
  if (const auto* intent = std::get_if<DaemonIntent>(&event)) {
    daemon_intents[intent->daemon] = intent->intent;
    if (intent->placement) {
      daemon_placements[intent->daemon] = *intent->placement;
    } else {
      // An intent without placement cancels an earlier one; a leftover entry for another node
      // would make the reconcile pass stop the daemon here.
      daemon_placements.erase(intent->daemon);
    }
  } else if (const auto* local = std::get_if<LocalReplicaIntent>(&event)) {
    local_replica_intents[local->chain] = local->drop;
  } else if (const auto* desired = std::get_if<DesiredReplicaCount>(&event)) {
    desired_replica_counts[desired->chain] = desired->count;
  } else if (std::holds_alternative<ShutdownEvent>(event)) {
    return;  // the loop's own business, never applied
  }
  fold_event(state_, event, config_.this_node, clock_);
  notify_maintenance_observer();
}

}  // namespace zev

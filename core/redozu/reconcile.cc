/*
 * Compares intents with the observed cluster and turns differences into actions. reconcile_rules
 * runs one Pass, whose rule methods append to a shared list in a fixed order; forced evictions
 * come before those from replica counts and scores, so the later rules can skip a chain already
 * handled. ActionHandOff::pass then offers the list to the queue without waiting and writes the
 * avoid entries, backoff records and cooldowns that the rules read on later passes.
 */
#include "core/redozu/reconcile.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/log.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuReconcile = "redozu";

uint64_t whole_ms_since(Instant from, Instant now) {
  if (now <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// A chain without a known leader counts as not led here, so this node makes no placement or
// eviction decisions for it.
bool is_led_here(const SupervisorState& s, uint64_t chain, uint64_t self) {
  auto it = s.leaders.find(chain);
  return it != s.leaders.end() && it->second == self;
}

const std::set<uint64_t>* holders_of(const SupervisorState& s, uint64_t chain) {
  auto it = s.holders.find(chain);
  return it == s.holders.end() ? nullptr : &it->second;
}

// Reads loop state and tables through const references and writes only out and evicted_. The
// latter holds chains given an eviction by the earlier rules, so that one pass asks for at most
// one per chain.
class Pass {
 public:
  Pass(const LoopState& loop, const ReconcileTables& tables, Instant now)
      : loop_(loop), s_(loop.state()), cfg_(loop.config()), tables_(tables), now_(now) {}

  void daemons() {
    for (const auto& [daemon, intent] : loop_.daemon_intents) {
      auto placed = loop_.daemon_placements.find(daemon);
      auto local = s_.daemons.find(daemon);
      const bool placed_elsewhere = placed != loop_.daemon_placements.end() && placed->second != cfg_.this_node;
      if (placed_elsewhere || intent == DaemonIntentKind::Stop) {
        if (local != s_.daemons.end() && (local->second.lifecycle == DaemonLifecycle::Starting ||
                                          local->second.lifecycle == DaemonLifecycle::Running)) {
          out.push_back(StopDaemon{daemon, "desired-state intent: Stop", saturating_add(now_, kStopDaemonGrace)});
        }
        continue;
      }
      if (local == s_.daemons.end()) {
        out.push_back(StartDaemon{daemon});
        continue;
      }
      if (local->second.lifecycle != DaemonLifecycle::Stopped) continue;
      const RestartState& restart = local->second.restart_state;
      // While the restart delay runs, the start is withheld and the delay is handed off once per
      // until value: a record of the same until silences it, a new until is sent again.
      if (restart.kind != RestartKind::Idle && restart.until > now_) {
        auto recorded = tables_.backoff_records.find(daemon);
        if (recorded == tables_.backoff_records.end() || recorded->second != restart.until) {
          out.push_back(ApplyBackoff{daemon, restart.until});
        }
        continue;
      }
      out.push_back(StartDaemon{daemon});
    }
  }

  void forced() {
    for (const auto& [chain, victim] : s_.forced_evictions) {
      if (!is_led_here(s_, chain, cfg_.this_node) || evicted_.contains(chain)) continue;
      out.push_back(RequestEviction{chain, victim});
      evicted_.insert(chain);
    }
    for (const auto& [chain, target] : s_.forced_cutovers) {
      if (!is_led_here(s_, chain, cfg_.this_node)) continue;
      std::vector<uint64_t> exclude;
      if (const auto* holders = holders_of(s_, chain)) {
        for (uint64_t h : *holders) {
          if (h != target) exclude.push_back(h);
        }
      }
      out.push_back(RequestPlacement{chain, target, std::move(exclude)});
    }
  }

  void local_replicas() {
    static const std::set<uint64_t> kNone;
    for (const auto& [chain, drop] : loop_.local_replica_intents) {
      const auto* found = holders_of(s_, chain);
      const std::set<uint64_t>& holders = found ? *found : kNone;
      const bool held_here = holders.contains(cfg_.this_node);
      if (drop) {
        if (held_here) out.push_back(DropReplica{chain});
        continue;
      }
      if (held_here) continue;
      // With no holder there is nowhere to pull from, so the intent waits for a later pass. The
      // set is ordered, so the source is the holder with the lowest id.
      if (!holders.empty()) out.push_back(PullReplica{chain, *holders.begin()});
    }
  }

  // Moves one replica per chain and pass: with 1 holder and 3 desired, each pass asks for a single
  // placement until the holders seen catch up.
  void desired_counts() {
    for (const auto& [chain, desired] : loop_.desired_replica_counts) {
      if (!is_led_here(s_, chain, cfg_.this_node)) continue;
      const auto* holders = holders_of(s_, chain);
      if (!holders) {
        if (desired > 0) out.push_back(RequestPlacement{chain, std::nullopt, {}});
        continue;
      }
      if (holders->size() < desired) {
        out.push_back(RequestPlacement{chain, std::nullopt, {holders->begin(), holders->end()}});
      } else if (holders->size() > desired && !evicted_.contains(chain)) {
        out.push_back(RequestEviction{chain, *holders->begin()});
        evicted_.insert(chain);
      }
    }
  }

  void round_trips() {
    for (const auto& [peer, rtt] : s_.peer_rtt) {
      if (rtt <= cfg_.rtt_avoid_threshold || s_.avoid_list.contains(peer)) continue;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
      out.push_back(MarkAvoid{peer, "rtt-degradation: " + std::to_string(ms) + " ms", cfg_.avoid_ttl});
    }
  }

  void maintenance() {
    const MaintenanceState& m = s_.local_maintenance;
    auto commit = [&](MaintenanceTargetKind kind, std::string reason = {}) {
      out.push_back(CommitMaintenanceTransition{MaintenanceTarget{kind, std::move(reason)}, cfg_.this_node});
    };
    switch (m.kind) {
      case MaintenanceKind::EnteringMaintenance: {
        const bool holds_replicas = std::any_of(s_.holders.begin(), s_.holders.end(), [&](const auto& e) {
          return e.second.contains(cfg_.this_node);
        });
        const bool all_stopped = std::all_of(s_.daemons.begin(), s_.daemons.end(), [](const auto& e) {
          return e.second.lifecycle == DaemonLifecycle::Stopped;
        });
        // Draining is judged complete before the deadline is looked at, so a drain that finishes
        // late still commits Maintenance. A node with no daemons counts as all stopped.
        if (!holds_replicas && all_stopped) {
          commit(MaintenanceTargetKind::Maintenance);
        } else if (m.deadline && now_ >= *m.deadline) {
          commit(MaintenanceTargetKind::DrainFailed,
                 "drain deadline elapsed after " + std::to_string(whole_ms_since(m.since, now_)) + "ms");
        }
        break;
      }
      case MaintenanceKind::ExitingMaintenance: {
        // A daemon without a health report passes; one that is not running, or that reports
        // anything but healthy, holds back Recovery.
        const bool all_well = std::all_of(s_.daemons.begin(), s_.daemons.end(), [](const auto& e) {
          const DaemonRecord& r = e.second;
          return r.lifecycle == DaemonLifecycle::Running &&
                 (!r.health || r.health->kind == DaemonHealthKind::Healthy);
        });
        if (all_well) commit(MaintenanceTargetKind::Recovery);
        break;
      }
      case MaintenanceKind::Recovery:
        if (now_ - m.since >= cfg_.recovery_hold) commit(MaintenanceTargetKind::Active);
        break;
      case MaintenanceKind::Active:
      case MaintenanceKind::Maintenance:
      case MaintenanceKind::DrainFailed: break;
    }
  }

  // Looks for the weakest holder of each chain led here and asks to evict it only if a better node
  // exists and the gain outweighs the move. Cached scores choose the candidate; fresh scorer calls
  // confirm it.
  void scores(const ScoreCache& cache, ReplicaScorer& scorer) {
    for (const auto& [chain, holders] : s_.holders) {
      if (evicted_.contains(chain) || !is_led_here(s_, chain, cfg_.this_node) || holders.empty()) continue;
      auto cooled = tables_.eviction_cooldowns.find(chain);
      if (cooled != tables_.eviction_cooldowns.end() && now_ - cooled->second < cfg_.rebalance_cooldown) continue;
      auto cached = cache.find(chain);
      if (cached == cache.end()) continue;
      std::optional<std::pair<uint64_t, float>> lowest;
      for (uint64_t h : holders) {
        auto s = cached->second.scores.find(h);
        // NaN has to be skipped: comparisons with it are false, so a NaN taken first would stay
        // lowest for good.
        if (s == cached->second.scores.end() || std::isnan(s->second)) continue;
        if (!lowest || s->second < lowest->second) lowest = {h, s->second};
      }
      if (!lowest || !(lowest->second < cfg_.score_floor)) continue;
      const std::optional<float> again = guarded_score(scorer, chain, lowest->first);
      if (!again || !(*again < cfg_.score_floor)) continue;
      const auto alternative = guarded_best_alternative(scorer, chain, holders);
      if (!alternative) continue;
      const double gain = static_cast<double>(alternative->second) - static_cast<double>(*again);
      // Written as a negated comparison so that a NaN gain also ends here.
      if (!(gain > cfg_.min_score_gain)) continue;
      if (const auto cost = guarded_migration_cost(scorer, chain, alternative->first)) {
        const double w = std::isfinite(cost->weight) && cost->weight > 0 ? cost->weight : 1.0;
        const double secs = std::chrono::duration<double>(cost->first + cost->second).count();
        // The penalty is the seconds of both cost parts times the weights. With a gain of 0.5, 5
        // s, a cost weight of 0.05 and w at 1 it is 0.25, leaving 0.25, so the eviction goes out;
        // at 30 s it is 1.5 and the chain is left alone. Without a cost estimate this step is
        // skipped.
        const double penalty = secs * static_cast<double>(cfg_.migration_cost_weight) * w;
        if (!(gain - penalty > 0)) continue;
      }
      out.push_back(RequestEviction{chain, lowest->first});
    }
  }

  std::vector<ExecutorAction> out;

 private:
  const LoopState& loop_;
  const SupervisorState& s_;
  const RedoZuConfig& cfg_;
  const ReconcileTables& tables_;
  Instant now_;
  std::set<uint64_t> evicted_;
};

}  // namespace

std::vector<ExecutorAction> reconcile_rules(const LoopState& loop, const ReconcileTables& tables,
                                            const ScoreCache& scores, ReplicaScorer* scorer, Instant now) {
  Pass p(loop, tables, now);
  p.daemons();
  p.forced();
  p.local_replicas();
  p.desired_counts();
  p.round_trips();
  p.maintenance();
  if (scorer) p.scores(scores, *scorer);
  return std::move(p.out);
}

ActionHandOff::ActionHandOff(BoundedSender<QueuedAction> sender, uint64_t capacity,
                             std::shared_ptr<std::atomic<uint64_t>> dropped_actions)
    : sender_(std::move(sender)), capacity_(capacity), dropped_(std::move(dropped_actions)) {
  if (!dropped_) dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
}

void ActionHandOff::pass(LoopState& loop, ReconcileTables& tables, const ScoreCache& scores, ReplicaScorer* scorer,
                         Instant now) {
  SupervisorState& s = loop.state();
  const bool frozen = s.freeze_until && now < *s.freeze_until;
  std::vector<ExecutorAction> actions;
  if (!frozen) actions = reconcile_rules(loop, tables, scores, scorer, now);
  // Cleared only after the rules have read them, and also while frozen, so a forced request is
  // considered in one pass at most.
  s.forced_evictions.clear();
  s.forced_cutovers.clear();

  uint64_t dropped = 0;
  std::optional<std::string_view> first_full;
  for (ExecutorAction& action : actions) {
    // Ids start at 1 and are taken by dropped actions too, so a gap in the emitted ids stands for
    // actions that did not reach the queue.
    QueuedAction queued{std::move(action), next_id_++, now};
    auto sent = sender_.try_send(queued);
    if (!sent) {
      ++dropped;
      // A send that fails for another reason than a full queue counts as dropped too; if none
      // failed on a full queue, the log shows a question mark as first kind.
      if (sent.error().kind == TrySendErrorKind::Full && !first_full) {
        first_full = action_kind_name(sent.error().value.action);
      }
      continue;
    }
    // Recorded only now that the executor will see it.
    if (const auto* evict = std::get_if<RequestEviction>(&queued.action)) {
      // Evictions from the forced and count rules start the cooldown too, but only the scoring
      // rule waits for it.
      tables.eviction_cooldowns[evict->chain] = now;
    } else if (const auto* avoid = std::get_if<MarkAvoid>(&queued.action)) {
      s.avoid_list[avoid->peer] = AvoidEntry{avoid->reason, saturating_add(now, avoid->ttl)};
    } else if (const auto* backoff = std::get_if<ApplyBackoff>(&queued.action)) {
      tables.backoff_records[backoff->daemon] = backoff->until;
    }
    emitted_.push_back(std::move(queued));
  }
  if (dropped == 0) return;
  dropped_->fetch_add(dropped);
  ZEV_LOG_WARN(kLogRedozuReconcile, "reconcile output dropped — action queue full", log_field("dropped", dropped),
               log_field("first_kind", first_full ? *first_full : std::string_view("?")),
               log_field("queue_capacity", capacity_));
}

// pass only appends to the emitted list, so this has to be called regularly to keep it bounded.
void ActionHandOff::trim_emitted() {
  while (emitted_.size() > capacity_) emitted_.pop_front();
}

}  // namespace zev

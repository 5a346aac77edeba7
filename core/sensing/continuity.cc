/*
 * Tracks when each key's next attestation is due and moves its record between Pending, Live and
 * Broken. Attestations enter through the tracker's record, which finds or creates the entry, tunes
 * its interval and then observes; the passing of time enters through expire. Both paths compare
 * the view before and after, and the result tells the caller whether holders need a signal.
 */
#include "core/sensing/continuity.h"

#include <algorithm>

namespace zev {

namespace {

// The provider's floor stretches the window only while Live. With interval 10 s, floor 30 s and
// multiplier 3, the window is 90 s when Live and 30 s when Pending.
WideDuration window_of(ContinuityState state, WideDuration interval, const std::optional<WideDuration>& last_floor,
                       uint32_t multiplier) {
  WideDuration base = interval;
  if (state == ContinuityState::Live) base = std::max(interval, last_floor.value_or(WideDuration::zero()));
  return base.saturating_mul(multiplier);
}

}  // namespace

SensingContinuity SensingContinuity::created(WideDuration interval, uint32_t multiplier, Instant now) {
  SensingContinuity c;
  c.interval = interval;
  c.multiplier = multiplier;
  // Interval and multiplier must be set before this, because window() reads them.
  c.deadline = saturating_add(now, c.window().to_runtime());
  return c;
}

uint8_t SensingContinuity::view() const {
  if (!has_attestation()) return 2;
  switch (state) {
    case ContinuityState::Pending:
      return last_status == 1 ? 1 : 2;
    case ContinuityState::Live:
      return last_status;
    case ContinuityState::Broken:
      return 2;
  }
  return 2;
}

WideDuration SensingContinuity::window() const { return window_of(state, interval, last_floor, multiplier); }

ContinuityState SensingContinuity::observe(Instant now, const SensingAttestation& a, bool live) {
  // A live arrival wins over any earlier state, so it also revives a Broken record. The floor is
  // taken from the attestation because last_floor still holds the previous one here.
  if (live) {
    state = ContinuityState::Live;
    deadline = saturating_add(now, std::max(interval, a.floor).saturating_mul(multiplier).to_runtime());
    reset_reason = kLiveReset;
  } else if (!has_attestation()) {
    // A first replay does not re-arm the deadline set at creation.
  } else if (a.incarnation != last_incarnation && state == ContinuityState::Live) {
    // A replay from another incarnation breaks only a Live record; a Pending or Broken one goes on
    // to the generation test. The deadline is left alone, since expire ignores Broken records.
    state = ContinuityState::Broken;
    reset_reason = kNewIncarnation;
  } else if (a.generation != last_generation) {
    // A replay of a new generation gives even a Broken record a fresh Pending window, without the
    // floor.
    state = ContinuityState::Pending;
    reset_reason = kNewGeneration;
    deadline = saturating_add(now, interval.saturating_mul(multiplier).to_runtime());
  }
  // Stored only after the branches above, which compare against the previous values and use
  // last_floor to tell whether this is the first attestation. A replay that changes no state still
  // updates these fields.
  last_floor = a.floor;
  last_seen = now;
  last_cadence = a.cadence;
  last_incarnation = a.incarnation;
  last_generation = a.generation;
  last_seq = a.seq;
  last_status = a.status;
  last_state = state;
  return state;
}

void SensingContinuity::set_interval(WideDuration next) {
  if (next == interval) return;
  // The deadline of a Broken record is not in use; observe sets a new one when the record leaves
  // that state.
  if (state == ContinuityState::Broken) {
    interval = next;
    return;
  }
  // Going from 10 s to 20 s with multiplier 3 moves the deadline 30 s later. If the record is Live
  // with a 30 s floor, both windows are 90 s and the deadline stays.
  const Duration before = window().to_runtime();
  interval = next;
  const Duration after = window().to_runtime();
  if (after > before) {
    deadline = saturating_add(deadline, after - before);
  } else if (after < before) {
    const Duration shrink = before - after;
    // Never earlier than the clock's origin.
    if (deadline.time_since_epoch() >= shrink) deadline -= shrink;
  }
}

bool SensingContinuity::expire(Instant now) {
  // A deadline equal to now has passed. A record already Broken returns false, so each break is
  // reported once.
  if (state == ContinuityState::Broken || deadline > now) return false;
  state = ContinuityState::Broken;
  if (has_attestation()) last_state = ContinuityState::Broken;
  return true;
}

bool ContinuityTracker::expire_all(Instant now) {
  bool view_changed = false;
  for (auto& [key, c] : records_) {
    const uint8_t before = c.view();
    // A record that already showed 2, such as one with no attestation yet, can expire without any
    // change for holders.
    if (c.expire(now) && c.view() != before) view_changed = true;
  }
  return view_changed;
}

const SensingContinuity* ContinuityTracker::get(const SensingKey& key) const {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

SensingContinuity* ContinuityTracker::get_mut(const SensingKey& key) {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

SensingContinuity& ContinuityTracker::entry(const SensingKey& key, WideDuration interval, uint32_t multiplier,
                                            Instant now) {
  auto it = records_.find(key);
  if (it == records_.end()) it = records_.emplace(key, SensingContinuity::created(interval, multiplier, now)).first;
  return it->second;
}

void ContinuityTracker::ensure(const SensingKey& key, WideDuration interval, uint32_t multiplier, Instant now) {
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(key, SensingContinuity::created(interval, multiplier, now));
  } else {
    it->second.set_interval(interval);
  }
}

void ContinuityTracker::recadence(const SensingKey& key, const std::optional<WideDuration>& interval) {
  if (!interval) return;
  if (SensingContinuity* c = get_mut(key)) c->set_interval(*interval);
}

std::optional<SensingContinuity> ContinuityTracker::remove(const SensingKey& key) {
  // Extracting the node lets the record be moved out to the caller instead of copied.
  auto node = records_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool ContinuityTracker::align(const SensingKey& key, const std::optional<WideDuration>& local_cadence) {
  if (!local_cadence) return remove(key).has_value();
  recadence(key, local_cadence);
  return false;
}

bool ContinuityTracker::record(const SensingKey& key, const SensingAttestation& a, bool live, WideDuration interval,
                               uint32_t multiplier, Instant now) {
  SensingContinuity& c = entry(key, interval, multiplier, now);
  // Tuned before observing, because a replay may leave the deadline alone and the new cadence must
  // still move it. For a record just created this does nothing.
  c.set_interval(interval);
  const uint8_t view_before = c.view();
  // Presence and value apart: an optional copy here trips g++'s
  // maybe-uninitialized analysis.
  const bool had_cadence = c.has_attestation() && c.last_cadence.has_value();
  const WideDuration cadence_before = had_cadence ? *c.last_cadence : WideDuration{};
  // Zero stands in for no earlier attestation, so a first one of generation 0 is reported only if
  // it changes the view or brings a cadence.
  const uint64_t generation_before = c.has_attestation() ? c.last_generation : 0;
  c.observe(now, a, live);
  const bool cadence_changed =
      c.last_cadence.has_value() != had_cadence || (had_cadence && *c.last_cadence != cadence_before);
  return c.view() != view_before || cadence_changed || c.last_generation != generation_before;
}

}  // namespace zev

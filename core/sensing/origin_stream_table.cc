/*
 * Schedules what a provider emits for each interest: admission arms a slot with a period and
 * deadline, a delivery pass takes the due slots and moves their deadlines on, and retirement
 * clears a slot but leaves its counters in the map. One tick counter stamps admissions, refusal
 * beats and passes, so a retirement can be compared with the latest admission. Emissions and
 * refusal beats of an interest draw seq from the same slot counter.
 */
#include "core/sensing/origin_stream_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zev {

namespace {

constexpr WideDuration kEmitFallback = WideDuration::from_secs(31'536'000);  // 365 days

// `base + d` on the runtime clock, or nullopt when it cannot be represented.
std::optional<Instant> emission_instant_after(Instant base, WideDuration d) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(Duration::max().count()) / WideDuration::kNanosPerSec;
  if (d.secs > kMaxSecs) return std::nullopt;
  const Duration step = d.to_runtime();
  // Tested by subtraction, because forming the sum first could overflow. The seconds bound above
  // has to come before the conversion for the same reason.
  if (base.time_since_epoch().count() > Duration::max().count() - step.count()) return std::nullopt;
  return base + step;
}

}  // namespace

WideDuration half_duration(WideDuration d) {
  // 3 s 500,000,001 ns gives 1 s and 250,000,000 + 500,000,000 = 750,000,000 ns. With nanos under
  // one second the sum peaks at 999,999,999, so no carry is needed.
  uint64_t nanos = d.nanos / 2;
  if (d.secs % 2 == 1) nanos += WideDuration::kNanosPerSec / 2;
  return {d.secs / 2, static_cast<uint32_t>(nanos)};
}

OriginStreamSlot& OriginStreamTable::slot_for(const Digest256& interest_digest) {
  return streams_[interest_digest];
}

const OriginStreamSlot* OriginStreamTable::slot(const Digest256& interest_digest) const {
  auto it = streams_.find(interest_digest);
  return it == streams_.end() ? nullptr : &it->second;
}

OriginStreamSlot* OriginStreamTable::slot_mut(const Digest256& interest_digest) {
  auto it = streams_.find(interest_digest);
  return it == streams_.end() ? nullptr : &it->second;
}

StreamAdmission OriginStreamTable::admit(const SensingInterest& interest, WideDuration interval, Instant now) {
  if (interval < floor_) return {StreamAdmission::Kind::BelowFloor, floor_};
  // The floor is tested against the whole interval, then bounds the halved one: with a floor of
  // 100 ms, an interval of 150 ms is admitted and emits every 100 ms, not 75.
  const WideDuration period = std::max(half_duration(interval), floor_);
  const Digest256 digest = interest.digest();
  const OriginStreamSlot* existing = slot(digest);
  // Decided before slot_for and the tick, so a refused admission leaves no slot behind.
  if ((existing == nullptr || !existing->live) && live_count_ >= kMaxLiveStreams) {
    return {StreamAdmission::Kind::AtCapacity, {}};
  }
  const uint64_t stamp = ++tick_;
  OriginStreamSlot& s = slot_for(digest);
  s.last_tick = stamp;
  s.armed_tick = stamp;
  if (!s.live) {
    // A revived slot is due at once but keeps `emitted`, so its seq carries on.
    s.live = true;
    s.capability = interest.capability;
    s.interest_digest = digest;
    s.interest = std::make_shared<const SensingInterest>(interest);
    s.root = interest.audience;
    s.interval = period;
    s.deadline = now;
    s.last_emitted.reset();
    ++live_count_;
  } else if (period != s.interval) {
    s.interval = period;
    if (!s.last_emitted) {
      s.deadline = now;
    } else {
      // A new period counts from the last emission. Last emitted at 10 s with a period of 2 s
      // gives 12 s, or now if that has passed. An unchanged period leaves the deadline alone, so
      // renewals do not shift it.
      std::optional<Instant> next = emission_instant_after(*s.last_emitted, period);
      if (!next) next = emission_instant_after(*s.last_emitted, kEmitFallback);
      s.deadline = std::max(now, next.value_or(*s.last_emitted));
    }
  }
  prune();
  return {};
}

void OriginStreamTable::retire(const Digest256& interest_digest, uint64_t stamp) {
  OriginStreamSlot* s = slot_mut(interest_digest);
  // With a stamp of 7, a slot armed at 7 is retired and one armed again at 8 stays.
  if (s == nullptr || !s->live || s->armed_tick > stamp) return;
  s->live = false;
  s->capability.clear();
  s->capability.shrink_to_fit();
  s->interest.reset();
  --live_count_;
}

SensingAttestation OriginStreamTable::refusal_beat(const SensingInterest& interest, WideDuration floor,
                                                   uint64_t generation) {
  const uint64_t stamp = ++tick_;
  const Digest256 digest = interest.digest();
  OriginStreamSlot& s = slot_for(digest);
  // Only last_tick moves: a beat keeps the slot from early pruning without counting as an
  // admission, and it may create a slot that is not live.
  s.last_tick = stamp;
  SensingAttestation a;
  a.interest_digest = digest;
  a.capability = interest.capability;
  a.origin = origin_;
  a.incarnation = incarnation_;
  a.generation = generation;
  a.status = 2;
  a.kind.form = AttestationKind::kRefusalBeat;
  a.seq = s.emitted++;
  a.floor = floor;
  a.root = interest.audience;
  prune();
  return a;
}

void OriginStreamTable::prune() {
  if (streams_.size() <= kPruneAbove) return;
  std::vector<std::pair<uint64_t, Digest256>> retired;
  for (const auto& [digest, s] : streams_) {
    if (!s.live) retired.emplace_back(s.last_tick, digest);
  }
  std::sort(retired.begin(), retired.end());
  for (const auto& [tick, digest] : retired) {
    // With 8193 slots the 2049 least recently stamped retired ones go, if that many are retired. A
    // pruned interest loses its counter and would start again at seq 0.
    if (streams_.size() <= kPruneTo) break;
    streams_.erase(digest);
  }
}

std::optional<Instant> OriginStreamTable::earliest_deadline() const {
  std::optional<Instant> out;
  for (const auto& [digest, slot] : streams_) {
    if (slot.live && (!out || slot.deadline < *out)) out = slot.deadline;
  }
  return out;
}

std::vector<StreamEmission> OriginStreamTable::collect_due(Instant now) {
  const uint64_t stamp = next_tick();
  std::vector<StreamEmission> out;
  for (auto& [digest, slot] : streams_) {
    if (!slot.live || slot.deadline > now) continue;
    StreamEmission e;
    e.capability = slot.capability;
    e.interest_digest = digest;
    e.interval = slot.interval;
    e.interest = slot.interest;
    e.root = slot.root;
    e.origin = origin_;
    e.incarnation = incarnation_;
    e.seq = slot.emitted++;
    e.tick = stamp;
    slot.last_tick = stamp;
    slot.last_emitted = now;
    slot.deadline = emission_instant_after(now, slot.interval)
                        .value_or(emission_instant_after(now, kEmitFallback).value_or(now));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zev

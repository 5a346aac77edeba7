/*
 * Decides which end of a pair tries for a direct path and when, and tracks each peer's attempts in
 * a sharded map. An attempt starts with try_begin, which claims the peer; its outcome is recorded
 * by mark_done, defer or back_off, and clear_in_flight then releases the claim. Those three leave
 * the claim set, so without the release the peer is not tried again. Waits are computed from the
 * two ids and the failure count, with no random source.
 */
#include "core/nat/upgrade_states.h"

#include <algorithm>
#include <bit>

namespace zev {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Yields 24 bits, so the result is below 2^24 and callers can scale by it with a multiply and a
// shift by 24. SplitMix64's last xor-shift is left out because it cannot change the top bits.
uint64_t mix_rounds(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z >> 40;
}

// Rows: local class; columns: peer class.
constexpr bool kLowerInitiates[4][4] = {
    {false, false, true, true},
    {false, false, false, true},
    {true, false, true, true},
    {true, true, true, true},
};

constexpr UpgradeAction A = UpgradeAction::Attempt;
constexpr UpgradeAction S = UpgradeAction::ShortDefer;
constexpr UpgradeAction L = UpgradeAction::LongDefer;
// Symmetric across the diagonal, so both ends read the same action whichever class is local; an
// edit must change both mirrored cells.
constexpr UpgradeAction kActions[4][4] = {
    {A, A, S, L},
    {A, A, A, S},
    {S, A, S, S},
    {L, S, S, L},
};

}  // namespace

// The table is symmetric: both ends get the same answer with the classes swapped, which
// should_initiate needs to pick exactly one of them.
bool lower_initiates(NatClass local, NatClass peer) {
  return kLowerInitiates[static_cast<uint8_t>(local)][static_cast<uint8_t>(peer)];
}

bool should_initiate(NodeId own, NodeId peer, bool self_addressed, bool peer_addressed,
                     NatClass local, NatClass peer_class) {
  const bool lower = own < peer;
  // Both ends reach the table in the same case: the lower id has a reflex and the higher has none.
  // Otherwise the lower id initiates.
  const bool consult = (lower && self_addressed && !peer_addressed) ||
                       (!lower && peer_addressed && !self_addressed);
  if (!consult) return lower;
  return lower == lower_initiates(local, peer_class);
}

UpgradeAction upgrade_action(NatClass local, NatClass peer) {
  return kActions[static_cast<uint8_t>(local)][static_cast<uint8_t>(peer)];
}

uint64_t upgrade_jitter(NodeId own, NodeId peer) {
  // The rotation makes the order of the ids matter; a plain xor would give both ends the same
  // jitter.
  return mix_rounds((std::rotl(peer, 32) ^ own) + kGolden);
}

Duration upgrade_defer_delay(UpgradeAction a, NodeId own, NodeId peer) {
  const uint64_t k = a == UpgradeAction::LongDefer ? 300'000'000'000ull : 30'000'000'000ull;
  const uint64_t i = a == UpgradeAction::LongDefer ? 75'000'000'000ull : 7'500'000'000ull;
  // Jitter 0 waits the full 30 s and 2^23 waits 30 - 3.75 = 26.25 s. The largest product, 75e9 x
  // 2^24, still fits in 64 bits.
  return Duration(static_cast<int64_t>(k - ((i * upgrade_jitter(own, peer)) >> 24)));
}

Duration upgrade_back_off_delay(uint32_t f, NodeId own, NodeId peer) {
  // Capped before the 1 is added, so a saturated count cannot wrap. f = 1 gives shift 2, a 4 s
  // ceiling; f = 5 and above give 64 s.
  const unsigned shift = std::min<uint32_t>(f, kUpgradeBackOffMaxShift - 1) + 1;
  const uint64_t z = ((uint64_t{f} * 0x2545F4914F6CDD1Dull) ^ own ^ std::rotl(peer, 32)) + kGolden;
  const uint64_t h = mix_rounds(z);
  const uint64_t full = 1'000'000'000ull << shift;
  return Duration(static_cast<int64_t>(full - (((250'000'000ull << shift) * h) >> 24)));
}

template <class F>
void UpgradeStates::update(NodeId peer, F&& fn) {
  // A peer not seen before gets an entry that is due at once. Since this creates entries,
  // recording an outcome after forget brings the peer back.
  const Instant now = clock_->now();
  map_.write_shard(map_.shard_index(peer), [&](auto& shard) {
    auto [it, inserted] = shard.try_emplace(peer, UpgradeState{now, 0, false, false});
    fn(it->second, now);
    return 0;
  });
}

bool UpgradeStates::is_due(NodeId peer) const {
  auto s = map_.get(peer);
  return !s || (!s->done && !s->in_flight && s->not_before <= clock_->now());
}

bool UpgradeStates::try_begin(NodeId peer) {
  bool begun = false;
  update(peer, [&](UpgradeState& s, Instant now) {
    if (s.done || s.in_flight || now < s.not_before) return;
    s.in_flight = true;
    begun = true;
  });
  return begun;
}

void UpgradeStates::mark_done(NodeId peer, const PeerAddr& on) {
  update(peer, [&](UpgradeState& s, Instant) {
    s.done = true;
    s.done_on = on;
  });
}

void UpgradeStates::defer(NodeId peer, Duration d) {
  update(peer, [&](UpgradeState& s, Instant now) { s.not_before = saturating_add(now, d); });
}

void UpgradeStates::back_off(NodeId peer) {
  update(peer, [&](UpgradeState& s, Instant now) {
    // Counted before the delay is computed, so the first failure waits as f = 1. Stopping at the
    // maximum keeps a wrap to 0 from restarting the short waits.
    if (s.failures != UINT32_MAX) ++s.failures;
    s.not_before = saturating_add(now, upgrade_back_off_delay(s.failures, own_, peer));
  });
}

void UpgradeStates::clear_in_flight(NodeId peer) {
  map_.write_shard(map_.shard_index(peer), [&](auto& shard) {
    auto it = shard.find(peer);
    if (it != shard.end()) it->second.in_flight = false;
    return 0;
  });
}

namespace {

// Leaves in_flight alone so a running attempt is not doubled. The old done_on may stay, as it is
// compared only while done is set.
void rearm(UpgradeState& s, Instant now) {
  s.failures = 0;
  s.done = false;
  s.not_before = now;
}

}  // namespace

bool UpgradeStates::rearm_if_moved(NodeId peer, const PeerAddr& path) {
  // Read first: nearly every look finds the peer where it was.
  auto seen = map_.get(peer);
  if (!seen || !seen->done || seen->done_on == path) return false;
  const Instant now = clock_->now();
  bool rearmed = false;
  map_.write_shard(map_.shard_index(peer), [&](auto& shard) {
    auto it = shard.find(peer);
    // Checked again because the entry may have been removed, re-armed or marked done on `path`
    // since the read above.
    if (it == shard.end() || !it->second.done || it->second.done_on == path) return 0;
    rearm(it->second, now);
    rearmed = true;
    return 0;
  });
  return rearmed;
}

void UpgradeStates::rearm_all() {
  const Instant now = clock_->now();
  for (size_t i = 0; i < map_.shard_count(); ++i) {
    map_.write_shard(i, [&](auto& shard) {
      for (auto& [peer, s] : shard) rearm(s, now);
      return 0;
    });
  }
}

}  // namespace zev

/*
 * Turns due streams into signed attestations and hands them to local watchers, remote peers and
 * this node's leader role. A pass collects the due emissions under the streams lock, then works
 * through them with that lock released. Consumers of the leader role are served by a longer path:
 * the leader state picks who is due, and deliver_samples reads the attestation back from the
 * delivery store, so emit must store it first. A coroutine loops over waits and passes until
 * shutdown.
 */
#include "core/sensing/delivery_pass.h"

#include <mutex>

#include "core/sensing/attestation_signing.h"
#include "platform/runtime.h"

namespace zev {

std::optional<Instant> next_delivery_deadline(SensingState& s) {
  std::lock_guard streams(s.streams_mu);
  if (!s.streams) return std::nullopt;
  return s.streams->earliest_deadline();
}

namespace {

// Samples, signs and delivers one due stream; true when it signed.
bool emit(SensingState& s, const StreamEmission& item, uint64_t generation, Instant now) {
  const SensingKey key{item.capability, item.interest_digest, s.settings().node_id};
  // Copied out so that the table lock is not held while the source samples or the attestation is
  // signed.
  std::vector<HolderId> holders;
  {
    std::lock_guard table(s.table_mu);
    holders = s.table.holders_since(key, now);
  }
  if (holders.empty()) {
    {
      // The streams lock was released after collection, so the stream table may be gone and is
      // tested again.
      std::lock_guard streams(s.streams_mu);
      if (s.streams) s.streams->retire(item.interest_digest, item.tick);
    }
    return false;
  }
  bool local = false;
  bool leader = false;
  std::vector<NodeId> remote;
  // Local watchers collapse into one flag, while peers each need a send: two local watchers and
  // peers 7 and 9 give local = true and remote = {7, 9}.
  for (const HolderId& h : holders) {
    if (h.is_local()) local = true;
    if (h.kind == HolderKind::Leader) leader = true;
    if (h.kind == HolderKind::Peer) remote.push_back(h.id);
  }

  // With no source the outcome stays empty and still goes through outcome_fields, so holders get
  // an attestation for that case too.
  std::optional<SensingOutcome> outcome;
  const auto source = s.sources.find(item.capability);
  if (source && source->source) outcome = source->source->sample(SensingRequest{item.capability, item.interest});
  const OutcomeFields fields = outcome_fields(outcome);

  SensingAttestation a;
  a.interest_digest = item.interest_digest;
  a.origin = item.origin;
  a.incarnation = item.incarnation;
  a.capability = item.capability;
  a.generation = generation;
  a.status = fields.status;
  a.kind = fields.kind;
  a.cadence = fields.cadence;
  a.seq = item.seq;
  a.floor = item.interval;
  a.root = item.root;
  if (source) {
    // A source replaced while it sampled voids the emission.
    const auto again = s.sources.find(item.capability);
    // A source that was removed counts like one whose token changed. Leaving before the signature
    // means nothing is stored, sent or counted.
    if (!again || again->token != source->token) return false;
  }
  auto signed_a = sign_attestation(s.keypair(), std::move(a));
  if (!signed_a.ok()) return false;
  s.stats.attestations_signed.fetch_add(1, std::memory_order_relaxed);

  if (local || leader) {
    std::lock_guard delivery(s.delivery_mu);
    s.delivery.store_observation(key, *signed_a);
  }
  if (local) {
    bool changed = false;
    {
      // Locks nest as outer, table, delivery. The table lock stays held across the record so that
      // the cadence still matches the table when it is used; the cadence is empty if the local
      // holders left since the copy above.
      std::lock_guard outer(s.outer_mu);
      std::lock_guard table(s.table_mu);
      const std::optional<WideDuration> interval = s.table.live_local_cadence(key, now);
      if (interval) {
        std::lock_guard delivery(s.delivery_mu);
        changed = s.delivery.local_continuity().record(key, *signed_a, true, *interval,
                                                       s.settings().continuity_multiplier, now);
      }
    }
    if (changed) s.signal_change();
  }
  // This node coalesces consumers onto its own stream.
  if (leader) deliver_to_consumers(s, key, *signed_a, true, now);
  // The result reports signing, not delivery, so it stays true from here on.
  if (remote.empty()) return true;
  auto bytes = signed_a->encode();
  if (!bytes.ok()) return true;
  for (NodeId peer : remote) s.port().send(peer, kSensingLiveStream, subprotocol::kSensingAttestation, *bytes);
  return true;
}

}  // namespace

size_t run_delivery_pass(SensingState& s, Instant now) {
  std::vector<StreamEmission> due;
  {
    std::lock_guard streams(s.streams_mu);
    if (!s.streams) return 0;
    due = s.streams->collect_due(now);
  }
  // Loaded once, so all attestations of a pass carry the same generation.
  const uint64_t generation = s.generation.load(std::memory_order_acquire);
  size_t signed_count = 0;
  for (const StreamEmission& item : due) {
    if (emit(s, item, generation, now)) ++signed_count;
  }
  return signed_count;
}

void deliver_samples(SensingState& s, const std::vector<DeliveryItem>& items, Instant now) {
  bool changed = false;
  // Items of one sample come together (one per consumer): the stored
  // attestation is looked up and encoded once for the run of them.
  const DeliveryItem* run = nullptr;
  std::optional<Bytes> encoded;
  uint64_t sent = 0;
  for (const DeliveryItem& item : items) {
    const SensingKey key = item.sample.key();
    if (item.holder.is_local()) {
      std::lock_guard delivery(s.delivery_mu);
      const SensingAttestation* a = s.delivery.observation(key);
      // The store may have moved on since the item was made: an item for seq 8 is dropped when seq
      // 9 is stored.
      if (a == nullptr || a->incarnation != item.sample.incarnation || a->seq != item.sample.seq) continue;
      // The non-short-circuiting |= matters: record must run for each local item even after one
      // has reported a change.
      changed |= s.delivery.local_continuity().record(key, *a, item.continuous, a->floor,
                                                      s.settings().continuity_multiplier, now);
      continue;
    }
    if (item.holder.kind != HolderKind::Peer) continue;
    const bool same_run = run != nullptr && run->sample.incarnation == item.sample.incarnation &&
                          run->sample.seq == item.sample.seq && run->sample.key() == key;
    if (!same_run) {
      // Set even if the lookup or encoding then fails, so the rest of the run is skipped without
      // trying again.
      run = &item;
      encoded.reset();
      std::optional<SensingAttestation> stored;
      {
        std::lock_guard delivery(s.delivery_mu);
        const SensingAttestation* a = s.delivery.observation(key);
        if (a != nullptr && a->incarnation == item.sample.incarnation && a->seq == item.sample.seq) stored = *a;
      }
      if (stored) {
        if (auto bytes = stored->encode(); bytes.ok()) encoded = std::move(*bytes);
      }
    }
    if (!encoded) continue;
    s.port().send(item.holder.id, item.continuous ? kSensingLiveStream : kSensingReplayStream,
                  subprotocol::kSensingAttestation, *encoded);
    ++sent;
  }
  if (sent != 0) s.stats.leader_deliveries.fetch_add(sent, std::memory_order_relaxed);
  if (changed) s.signal_change();
}

void deliver_to_consumers(SensingState& s, const SensingKey& key, const SensingAttestation& a, bool continuous,
                          Instant now) {
  auto sample = SensingSample::from_attestation(key, a);
  if (!sample.ok()) return;
  std::vector<DeliveryItem> items;
  {
    // Released before delivery, which takes the delivery lock and sends to peers.
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    items = s.leader->delivery.due_deliveries(s.leader->table, now, *sample, continuous);
  }
  if (!items.empty()) deliver_samples(s, items, now);
}

asio::awaitable<void> sensing_delivery_task(std::shared_ptr<SensingState> s, std::shared_ptr<ShutdownSignal> shutdown,
                                            Clock& clock) {
  while (!shutdown->is_set()) {
    // Read before the deadline, so a wake-up raised between the two reads is still noticed by the
    // wait that is given this epoch.
    const uint64_t epoch = s->delivery_wake.epoch();
    const std::optional<Instant> deadline = next_delivery_deadline(*s);
    const Instant now = clock.now();
    if (!deadline) {
      auto woken = co_await shutdown->until(s->delivery_wake.wait_since(epoch));
      (void)woken;
      continue;
    }
    if (*deadline > now) {
      auto woken = co_await shutdown->until(s->delivery_wake.wait_since_until(epoch, clock, *deadline));
      (void)woken;
      // The deadline is computed afresh after each wait: a task sleeping until 500 that is woken
      // at 200 by a stream due at 300 must now wait for 300.
      continue;
    }
    run_delivery_pass(*s, now);
  }
}

}  // namespace zev

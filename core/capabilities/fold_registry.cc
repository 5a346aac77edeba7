/*
 * Takes signed peer records from raw bytes to fold entries. FoldRegistry::dispatch peeks at the
 * leading kind, picks a handler and hands it the whole record; the handler has checked_envelope
 * verify it, then passes the body on to its fold. ResourceFold and IslandFold keep one entry per
 * key in a FoldState, whose map, expiry wheel and publisher index must change together under the
 * fold's locks. A record that loses to the stored entry yields the success value Stale, while a
 * failed check or an exceeded limit yields an error.
 */
#include "core/capabilities/fold_registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/all_zero.h"
#include "platform/runtime.h"

namespace zev {

namespace {

// Used when the envelope carries no ttl_secs. An explicit 0 is not replaced by this default: it
// gives an expiry equal to now.
constexpr Duration kRecordDefaultTtl = std::chrono::seconds(30);

Instant expiry_from(Instant now, std::optional<uint32_t> ttl_secs) {
  const Duration ttl = ttl_secs ? Duration(std::chrono::seconds(*ttl_secs)) : kRecordDefaultTtl;
  const Instant at = saturating_add(now, ttl);
  return at == Instant::max() ? now : at;  // an addition that overflows expires at once
}

uint64_t wall_micros(const Clock& clock) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  // A wall clock set before its epoch gives a negative count, which the unsigned cast would turn
  // into a huge time that makes running leases look lapsed.
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

FoldRecordError record_error(FoldRecordError::Kind kind) {
  FoldRecordError e;
  e.kind = kind;
  return e;
}

FoldRecordError apply_error(FoldError f) {
  FoldRecordError e = record_error(FoldRecordError::Kind::Apply);
  e.apply = std::move(f);
  return e;
}

// Steps 1-6 of every handler: the envelope, verified and naming the sender.
Result<FoldEnvelope, FoldRecordError> checked_envelope(ByteSpan record, const EntityId& sender,
                                                       uint16_t own_kind) {
  // The body is parsed as own_kind whatever kind the envelope states, so a record of another kind
  // may already fail here as Decode instead of reaching the kind check below.
  auto decoded = FoldEnvelope::decode(record, own_kind);
  if (!decoded.ok()) {
    FoldRecordError e = record_error(FoldRecordError::Kind::Decode);
    e.decode = decoded.error();
    return err(e);
  }
  FoldEnvelope env = std::move(decoded).value();
  if (env.signature.size() != kSignatureSize) {
    FoldRecordError e = record_error(FoldRecordError::Kind::SignatureLength);
    e.length = env.signature.size();
    e.expected = kSignatureSize;
    return err(e);
  }
  if (all_zero(env.signature)) {
    return err(record_error(FoldRecordError::Kind::PlaceholderSignature));
  }
  // The signature is checked against a re-encoding of the decoded fields, not the received bytes,
  // so decode and signed_bytes must agree on each field.
  auto verified = sender.verify_bytes(env.signed_bytes(), env.signature);
  if (!verified.ok()) {
    return err(record_error(verified.error() == EntityError::InvalidPublicKey
                                ? FoldRecordError::Kind::BadPublicKey
                                : FoldRecordError::Kind::BadSignature));
  }
  // The signature proves who signed, not that the node_id inside is the signer's own. After this
  // check env.node_id can serve as the publisher in the folds.
  const NodeId derived = sender.node_id();
  if (derived != env.node_id) {
    FoldRecordError e = record_error(FoldRecordError::Kind::NodeIdMismatch);
    e.envelope = env.node_id;
    e.derived = derived;
    return err(e);
  }
  if (env.kind != own_kind) {
    FoldRecordError e = record_error(FoldRecordError::Kind::KindMismatch);
    e.envelope = env.kind;
    e.derived = own_kind;
    return err(e);
  }
  return env;
}

// Takes the envelope by value because strings, lists and the signature are moved out of it.
// std::get throws if the body is another alternative, so the envelope must have been decoded as
// the capability kind.
CapabilityPayload payload_from(FoldEnvelope env) {
  auto& body = std::get<CapabilityBody>(env.body);
  CapabilityPayload p;
  CapabilityAttributes& at = p.attributes;
  at.tags.reserve(body.tags.size());
  for (std::string& t : body.tags) at.tags.push_back(std::make_shared<const std::string>(std::move(t)));
  if (body.hardware) {
    HardwareAttributes h;
    h.gpu_vendor = std::move(body.hardware->gpu_vendor);
    h.gpu_count = body.hardware->gpu_flag;
    h.memory_gb = body.hardware->memory_gb;
    h.vram_gb = body.hardware->vram_gb;
    at.hardware = std::move(h);
  }
  at.entry_kind = body.entry_kind;
  at.region = std::move(body.region);
  at.aux_word = body.aux_word;
  at.reflex_addr = body.reflex_addr;
  at.allowed_nodes = std::move(body.allowed_nodes);
  at.allowed_subnets = std::move(body.allowed_subnets);
  at.allowed_groups = std::move(body.allowed_groups);
  at.metadata = std::move(body.metadata);
  // Holds because RecordHandler::apply gets here only with an envelope that passed
  // checked_envelope.
  at.is_signed = true;
  p.key_word = body.key_word;
  p.trailing = std::move(env.signature);
  p.ttl_secs = env.ttl_secs;
  p.publisher = env.node_id;
  p.generation = env.generation;
  return p;
}

// Adapts one fold type to the FoldHandler interface, sharing ownership of the fold with whoever
// else holds it. The kind comes from the fold itself, so the registry key and the kind demanded of
// the envelope cannot drift apart.
template <class FoldT>
class RecordHandler final : public FoldHandler {
 public:
  explicit RecordHandler(std::shared_ptr<FoldT> fold) : fold_(std::move(fold)) {}
  uint16_t kind() const override { return fold_->kind(); }
  Result<ApplyOutcome, FoldRecordError> apply(ByteSpan record, const EntityId& sender) override {
    ZEV_TRY_ASSIGN(FoldEnvelope env, checked_envelope(record, sender, fold_->kind()));
    Result<ApplyOutcome, FoldError> r = apply_to(env);
    // Only a fold error is wrapped as Apply. Stale passes through as a normal outcome, so callers
    // have to look at the value to learn whether the record took effect.
    if (!r.ok()) return err(apply_error(std::move(r).error()));
    return *r;
  }
  FoldStatsReport stats() const override { return fold_stats_report(*fold_); }

 private:
  // Picks the fold's entry point at compile time. The capability branch empties env, so the caller
  // must not read it afterwards; the final branch serves any other fold type and expects an
  // IslandRecord body.
  Result<ApplyOutcome, FoldError> apply_to(FoldEnvelope& env) {
    if constexpr (std::is_same_v<FoldT, CapabilityFold>) {
      return fold_->apply_payload(payload_from(std::move(env)));
    } else if constexpr (std::is_same_v<FoldT, ResourceFold>) {
      return fold_->apply(std::get<ResourceRecord>(env.body), env.node_id, env.generation, env.ttl_secs);
    } else {
      return fold_->apply(std::get<IslandRecord>(env.body), env.node_id, env.generation, env.ttl_secs);
    }
  }
  std::shared_ptr<FoldT> fold_;
};

}  // namespace

std::string fold_kind_text(uint16_t kind) {
  // Two characters of prefix, four digits and the terminator need 7 bytes; kind 4 gives 0x0004.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", kind);
  return buf;
}

std::string FoldRecordError::message() const {
  switch (kind) {
    case Kind::Apply: return "apply rejected: " + apply.message();
    case Kind::Decode: return "wire decode failed: " + decode.message();
    case Kind::SignatureLength:
      return "signature length " + std::to_string(length) + " != expected " + std::to_string(expected);
    case Kind::PlaceholderSignature: return "placeholder (all-zero) signature reached the dispatch path";
    case Kind::BadSignature: return "signature verification failed";
    case Kind::BadPublicKey: return "publisher public key bytes are not a valid Ed25519 point";
    case Kind::NodeIdMismatch:
      return "envelope node_id " + std::to_string(envelope) + " does not match publisher node_id " +
             std::to_string(derived);
    case Kind::KindMismatch:
      return "envelope kind " + fold_kind_text(static_cast<uint16_t>(envelope)) + " does not match expected " +
             fold_kind_text(static_cast<uint16_t>(derived));
  }
  return {};
}

std::string FoldDispatchError::message() const {
  switch (kind) {
    case Kind::Record: return "wire / verify / apply failed: " + record.message();
    case Kind::Truncated: return "envelope truncated before kind varint completes";
    case Kind::UnknownKind: return "no fold registered for kind " + fold_kind_text(fold_kind);
  }
  return {};
}

// Loads each counter on its own, so a report taken during an apply may mix values from before and
// after it. The received figure is derived: 5 inserted, 3 replaced and 2 rejected give 10. Records
// refused by checked_envelope do not reach the fold and are missing from these numbers.
FoldStatsReport fold_stats_report(const Fold& fold) {
  const FoldStats& s = fold.stats();
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  FoldStatsReport r;
  r.label = std::string(fold.label());
  r.live = get(s.live);
  r.inserted = get(s.inserted);
  r.replaced = get(s.replaced);
  r.rejected = get(s.rejected);
  r.received = r.inserted + r.replaced + r.rejected;
  r.expired = get(s.expired);
  r.removed = get(s.removed);
  r.queries = get(s.queries);
  r.reserved_a = get(s.reserved_a);
  r.reserved_b = get(s.reserved_b);
  r.expiry_passes = get(s.expiry_passes);
  r.entries_visited = get(s.entries_visited);
  r.interned_tags = get(s.interned_tags);
  r.interned_bytes = get(s.interned_bytes);
  r.interner_table_bytes = get(s.interner_table_bytes);
  r.payload_limit_rejections = get(s.payload_limit_rejections);
  r.payload_budget_rejections = get(s.payload_budget_rejections);
  r.kind = fold.kind();
  r.observer_installed = fold.observer().installed();
  return r;
}

ResourceFold::ResourceFold(Clock& clock, uint64_t entry_limit)
    : Fold(clock, kResourceFoldKind, "fold:res:"), state_(clock.now(), entry_limit) {}

// Decides whether a record may create or take over the entry of its resource, then updates map,
// wheel and publisher index as one step. Generation 0 is an error, whereas losing to the current
// entry is counted as rejected and returned as Stale.
Result<ApplyOutcome, FoldError> ResourceFold::apply(const ResourceRecord& r, NodeId publisher,
                                                    uint64_t generation, std::optional<uint32_t> ttl_secs) {
  if (generation == 0) {
    stats().rejected.fetch_add(1, std::memory_order_relaxed);
    return err(FoldError::invalid_generation(publisher));
  }
  // IslandFold::apply takes its pair in this order too; keep it wherever both are needed, since
  // opposite orders can deadlock. Both stay held until return, including during send_change.
  std::unique_lock core(core_mu_);
  std::unique_lock companion(companion_mu_);
  using K = ResourceState::Kind;
  // The second part stays 0, so records from different publishers about one resource meet in the
  // same entry. Who owns it is kept in the entry's publisher field.
  const FoldKey key{r.resource, 0};
  auto found = state_.entries.find(key);
  bool accept = false;
  if (found != state_.entries.end()) {
    const ResourceEntry& s = found->second;
    if (s.publisher == publisher) {
      // Strictly greater, so a repeated or reordered record from the same publisher is Stale: with
      // 7 stored, 7 is refused and 8 goes on to the state rules.
      if (generation > s.generation) {
        // A publisher can renew its hold, renew its lease or turn a lease into a hold, as long as
        // it names itself as holder. Going from Held to Leased needs a Free record in between, and
        // Free on top of Free is refused, so it cannot prolong a free entry.
        switch (r.state.kind) {
          case K::Held: accept = r.state.holder == publisher; break;
          case K::Leased: accept = r.state.holder == publisher && s.state.kind != K::Held; break;
          case K::Free: accept = s.state.kind != K::Free; break;
        }
      }
    } else if (s.state.kind == K::Free) {
      // Generations are counted per publisher, so they are not compared when the entry changes
      // hands.
      accept = true;
    } else if (s.state.kind == K::Leased) {
      // Another publisher's lease can be taken over only by a new lease, and only once until_us is
      // reached: with until_us 5000000, a record at 4999999 is Stale and one at 5000000 wins. The
      // deadline travels in the record and is therefore compared with wall time, unlike the TTL.
      // An entry Held by someone else matches no branch and stays refused.
      accept = r.state.kind == K::Leased && r.state.holder == publisher &&
               wall_micros(clock()) >= s.state.until_us;
    }
    if (!accept) {
      stats().rejected.fetch_add(1, std::memory_order_relaxed);
      return ApplyOutcome::Stale;
    }
  }
  const Instant now = clock().now();
  const Instant expires = expiry_from(now, ttl_secs);
  ApplyOutcome outcome;
  if (found == state_.entries.end()) {
    // Must run before note, which would add the key and could invalidate the pointer. A null
    // result means the publisher has no keys yet.
    const auto* held = state_.publishers.keys_of(publisher);
    if (!state_.wheel.has_room(state_.entry_limit) || (held && held->size() >= kMaxKeysPerPublisher)) {
      // Names the limit that was hit. When the fold is full and the publisher is at its cap too,
      // the fold's entry limit is reported.
      const uint64_t limit = state_.wheel.has_room(state_.entry_limit) ? kMaxKeysPerPublisher : state_.entry_limit;
      return err(CapabilityFold::reject_payload(stats(), observer(), publisher, TagBudgetError::index_full(limit)));
    }
    state_.publishers.note(publisher, key);
    ResourceEntry e;
    e.state = r.state;
    e.resource = r.resource;
    e.inserted_at = now;
    e.expires_at = expires;
    e.publisher = publisher;
    e.generation = generation;
    // The entry remembers its wheel node so that a later replacement can move the same timer. The
    // key is known to be absent here, so the emplace below cannot fail and strand the node.
    e.wheel_node = state_.wheel.schedule(key, expires);
    state_.entries.emplace(key, std::move(e));
    stats().live.fetch_add(1, std::memory_order_relaxed);
    stats().inserted.fetch_add(1, std::memory_order_relaxed);
    outcome = ApplyOutcome::Inserted;
  } else {
    ResourceEntry& s = found->second;
    // Saved before the overwrite, because the index still lists the key under the old publisher.
    const NodeId old_publisher = s.publisher;
    s.state = r.state;
    s.inserted_at = now;
    s.expires_at = expires;
    s.publisher = publisher;
    s.generation = generation;
    state_.wheel.reschedule(s.wheel_node, expires);
    // Skipped for an unchanged publisher: forgetting its last key would retire its record and
    // stamp, only for note to build new ones.
    if (old_publisher != publisher) state_.publishers.forget(old_publisher, key);
    state_.publishers.note(publisher, key);
    stats().replaced.fetch_add(1, std::memory_order_relaxed);
    outcome = ApplyOutcome::Replaced;
  }
  stats().interned_tags.store(0, std::memory_order_relaxed);
  stats().interned_bytes.store(0, std::memory_order_relaxed);
  stats().interner_table_bytes.store(0, std::memory_order_relaxed);
  send_change();
  return outcome;
}

// Returns a copy, so the result stays valid after the lock is gone. expires_at is not consulted:
// an entry past its time is still returned until an expiry pass removes it.
std::optional<ResourceEntry> ResourceFold::find(uint64_t resource) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{resource, 0});
  if (it == state_.entries.end()) return std::nullopt;
  return it->second;
}

// Supplies the two hooks of the shared expiry pass. The per-entry hook is empty because a resource
// entry owns nothing outside state_; the other keeps the interner gauges at zero.
ExpiryPass ResourceFold::expire(Instant now) {
  return expire_pass(state_, now, [](const FoldKey&, const ResourceEntry&) {}, [this] {
    stats().interned_tags.store(0, std::memory_order_relaxed);
    stats().interned_bytes.store(0, std::memory_order_relaxed);
    stats().interner_table_bytes.store(0, std::memory_order_relaxed);
  });
}

IslandFold::IslandFold(Clock& clock, uint64_t entry_limit)
    : Fold(clock, kIslandFoldKind, "fold:island:"), state_(clock.now(), entry_limit) {}

// Simpler than the resource rules: an island belongs to the publisher that first announced it, and
// others get Stale at any generation until the entry is removed. The owner itself needs a strictly
// higher generation.
Result<ApplyOutcome, FoldError> IslandFold::apply(const IslandRecord& r, NodeId publisher, uint64_t generation,
                                                  std::optional<uint32_t> ttl_secs) {
  if (generation == 0) {
    stats().rejected.fetch_add(1, std::memory_order_relaxed);
    return err(FoldError::invalid_generation(publisher));
  }
  std::unique_lock core(core_mu_);
  std::unique_lock companion(companion_mu_);
  const FoldKey key{r.island, 0};
  // Stored entries therefore have owner equal to publisher. NaN is kept out since it compares
  // unequal even to itself; infinities are refused as well.
  const bool valid = r.owner == publisher && std::isfinite(r.weight);
  auto found = state_.entries.find(key);
  const Instant now = clock().now();
  const Instant expires = expiry_from(now, ttl_secs);
  // Shared by insert and replace. It leaves wheel_node alone, because a replaced entry must keep
  // its timer node and a new one gets its node from schedule.
  auto fill = [&](IslandEntry& e) {
    e.ids = r.ids;
    e.names = r.names;
    e.island = r.island;
    e.owner = r.owner;
    e.weight = r.weight;
    e.count = r.count;
    e.inserted_at = now;
    e.expires_at = expires;
    e.publisher = publisher;
    e.generation = generation;
  };
  ApplyOutcome outcome;
  if (found != state_.entries.end()) {
    IslandEntry& s = found->second;
    if (!valid || s.publisher != publisher || generation <= s.generation) {
      stats().rejected.fetch_add(1, std::memory_order_relaxed);
      return ApplyOutcome::Stale;
    }
    fill(s);
    state_.wheel.reschedule(s.wheel_node, expires);
    // The publisher cannot have changed here, so no forget is needed; the key is already listed
    // and the call just advances the publisher's stamp.
    state_.publishers.note(publisher, key);
    stats().replaced.fetch_add(1, std::memory_order_relaxed);
    outcome = ApplyOutcome::Replaced;
  } else {
    // Checked before the limits, so a malformed record is Stale even when the fold is full.
    if (!valid) {
      stats().rejected.fetch_add(1, std::memory_order_relaxed);
      return ApplyOutcome::Stale;
    }
    const auto* held = state_.publishers.keys_of(publisher);
    if (!state_.wheel.has_room(state_.entry_limit) || (held && held->size() >= kMaxKeysPerPublisher)) {
      const uint64_t limit = state_.wheel.has_room(state_.entry_limit) ? kMaxKeysPerPublisher : state_.entry_limit;
      return err(CapabilityFold::reject_payload(stats(), observer(), publisher, TagBudgetError::index_full(limit)));
    }
    state_.publishers.note(publisher, key);
    IslandEntry e;
    fill(e);
    e.wheel_node = state_.wheel.schedule(key, expires);
    state_.entries.emplace(key, std::move(e));
    stats().live.fetch_add(1, std::memory_order_relaxed);
    stats().inserted.fetch_add(1, std::memory_order_relaxed);
    outcome = ApplyOutcome::Inserted;
  }
  stats().interned_tags.store(0, std::memory_order_relaxed);
  stats().interned_bytes.store(0, std::memory_order_relaxed);
  stats().interner_table_bytes.store(0, std::memory_order_relaxed);
  send_change();
  return outcome;
}

std::optional<IslandEntry> IslandFold::find(uint64_t island) const {
  std::shared_lock core(core_mu_);
  auto it = state_.entries.find(FoldKey{island, 0});
  if (it == state_.entries.end()) return std::nullopt;
  return it->second;
}

ExpiryPass IslandFold::expire(Instant now) {
  return expire_pass(state_, now, [](const FoldKey&, const IslandEntry&) {}, [this] {
    stats().interned_tags.store(0, std::memory_order_relaxed);
    stats().interned_bytes.store(0, std::memory_order_relaxed);
    stats().interner_table_bytes.store(0, std::memory_order_relaxed);
  });
}

// The factories return the interface, which keeps RecordHandler private to this source. The fold
// must not be null, as the handler dereferences it unchecked.
std::shared_ptr<FoldHandler> make_capability_fold_handler(std::shared_ptr<CapabilityFold> fold) {
  return std::make_shared<RecordHandler<CapabilityFold>>(std::move(fold));
}
std::shared_ptr<FoldHandler> make_resource_fold_handler(std::shared_ptr<ResourceFold> fold) {
  return std::make_shared<RecordHandler<ResourceFold>>(std::move(fold));
}
std::shared_ptr<FoldHandler> make_island_fold_handler(std::shared_ptr<IslandFold> fold) {
  return std::make_shared<RecordHandler<IslandFold>>(std::move(fold));
}

// The handler must not be null. One that gets replaced can still finish a dispatch in progress,
// because dispatch holds its own reference.
void FoldRegistry::register_handler(std::shared_ptr<FoldHandler> handler) {
  std::unique_lock lock(mu_);
  const uint16_t kind = handler->kind();
  handlers_[kind] = std::move(handler);
}

Result<ApplyOutcome, FoldDispatchError> FoldRegistry::dispatch(const EntityId& sender, ByteSpan record) const {
  // Starts out as Truncated, which is what the early returns in the loop below report, also for an
  // empty record.
  FoldDispatchError e;
  // The kind: a varint of at most three bytes, the third at most 3.
  uint32_t kind = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i == record.size() || i == 3) return err(e);
    const uint8_t b = record[i];
    // Keeps the value within 16 bits and refuses a continuation bit in the third byte. FF FF 03
    // gives 127 + 16256 + 49152 = 65535, the largest kind; AC 02 gives 44 + 256 = 300.
    if (i == 2 && b > 3) return err(e);
    kind |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  std::shared_ptr<FoldHandler> handler;
  {
    // Held just long enough to copy the pointer, so signature checks and fold updates do not block
    // registration.
    std::shared_lock lock(mu_);
    auto it = handlers_.find(static_cast<uint16_t>(kind));
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    e.kind = FoldDispatchError::Kind::UnknownKind;
    e.fold_kind = static_cast<uint16_t>(kind);
    return err(e);
  }
  // The whole record is passed, kind included, because the handler decodes the envelope from its
  // first byte.
  auto r = handler->apply(record, sender);
  if (!r.ok()) {
    e.kind = FoldDispatchError::Kind::Record;
    e.record = std::move(r).error();
    return err(e);
  }
  return *r;
}

// The order follows the hash map and is unspecified; tell reports apart by their kind or label.
std::vector<FoldStatsReport> FoldRegistry::stats() const {
  std::shared_lock lock(mu_);
  std::vector<FoldStatsReport> out;
  for (const auto& [_, h] : handlers_) out.push_back(h->stats());
  return out;
}

// The returned folds are the same objects the handlers hold, so what dispatch applies is visible
// through them at once.
NodeFolds build_node_folds(Clock& clock, Runtime& rt, Clock& timer, std::shared_ptr<ShutdownSignal> stop) {
  NodeFolds f;
  f.capability = std::make_shared<CapabilityFold>(clock);
  f.resource = std::make_shared<ResourceFold>(clock);
  f.island = std::make_shared<IslandFold>(clock);
  f.registry = std::make_shared<FoldRegistry>();
  f.registry->register_handler(make_capability_fold_handler(f.capability));
  f.registry->register_handler(make_resource_fold_handler(f.resource));
  f.registry->register_handler(make_island_fold_handler(f.island));
  start_fold_expiry(f.capability, rt, timer, stop);
  start_fold_expiry(f.resource, rt, timer, stop);
  start_fold_expiry(f.island, rt, timer, stop);
  return f;
}

}  // namespace zev

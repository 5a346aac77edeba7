/*
 * Takes one received capability announcement through a fixed run of checks, roughly from cheap to
 * costly, and drops it at the first one that fails. Apart from counters, budgets and the pinned
 * key, what outlives the call is written only after the last check. The text rendered during the
 * signature check is what gets stored and forwarded; the decoded object is then trimmed and goes
 * to this node's fold alone. Storing, forwarding and route learning each demand a signature, while
 * the fold also takes unsigned payloads.
 */
#include "core/announce/announcement_ingest.h"

#include <algorithm>
#include <set>

#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

void refused(const AnnouncementIngest& ctx) {
  if (ctx.counters) ctx.counters->refused.fetch_add(1, std::memory_order_relaxed);
}

// The count of this kind of refusal when a line is due for it, else 0.
uint64_t refusal_line(const AnnouncementIngest& ctx, IngestRefusal kind) {
  static std::array<LogPowersOfTwo, kIngestRefusalKinds> uncounted;
  auto& logs = ctx.counters ? ctx.counters->refusals : uncounted;
  return logs[static_cast<size_t>(kind)].tick();
}

bool is_blob_heat(const ReservedTag& r) {
  return r.prefix == "heat:" && r.rest.size() >= 5 && r.rest.starts_with("blob:");
}

std::string_view heat_name(std::string_view rest) { return rest.substr(0, rest.find('=')); }

// Cuts at the first ':' or '[', so "ab:1" and "ab[1]" both give "ab", the name heat_name finds in
// "ab=2".
std::string_view causal_name(std::string_view rest) {
  return rest.substr(0, rest.find_first_of(":["));
}

}  // namespace

size_t count_blob_heat_tags(const CapabilitySet& set) {
  size_t n = 0;
  for (const CapabilityTag& t : set.tags) {
    const auto* r = t.get<ReservedTag>();
    if (r && is_blob_heat(*r)) ++n;
  }
  return n;
}

void strip_placement_metadata(CapabilityAnnouncement& a) {
  for (const char* key : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict"}) {
    a.capabilities.metadata.erase(key);
  }
}

void filter_heat_tags(CapabilitySet& set) {
  // Collected in a pass of its own, because a causal tag may come after the heat tag it vouches
  // for. The names are copied, since views into the tags could dangle once erase_if starts moving
  // them.
  std::set<std::string, std::less<>> causal;
  for (const CapabilityTag& t : set.tags) {
    const auto* r = t.get<ReservedTag>();
    if (r && r->prefix == "causal:") causal.emplace(causal_name(r->rest));
  }
  set.tags.erase_if([&](const CapabilityTag& t) {
    const auto* r = t.get<ReservedTag>();
    if (!r || r->prefix != "heat:" || is_blob_heat(*r)) return false;
    return !causal.contains(heat_name(r->rest));
  });
}

void ingest_capability_announcement(const AnnouncementIngest& ctx, NodeId from_node,
                                    ByteSpan event) {
  // An exact copy of an accepted event from the same sender would pass
  // every check up to the seen lookup the same way and stop there.
  std::optional<uint64_t> digest;
  // The digest is kept for the record call after acceptance. It covers the sender, so the same
  // bytes from another peer are decoded in full.
  if (ctx.digests && ctx.seen) {
    digest = ctx.digests->digest(from_node, event);
    if (auto stood_for = ctx.digests->find(*digest); stood_for && ctx.seen->contains(*stood_for)) {
      if (ctx.counters) ctx.counters->duplicates.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(event.data()), event.size());
  auto decoded = CapabilityAnnouncement::from_json_bytes(text);
  if (!decoded.ok() || decoded.value().allow_lists_too_long()) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::Decode)) {
      ZEV_LOG_TRACE(kLogZori, "capability: decode failed", log_field("from_node", node_id_text(from_node)),
                    log_field("len", event.size()), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  CapabilityAnnouncement a = std::move(decoded).value();

  // Exactly 256 tags pass and 257 do not. Counting needs no signature work, and events under the
  // node's own id are exempt.
  if (from_node != ctx.own_node_id && count_blob_heat_tags(a.capabilities) > kMaxAnnouncedBlobHeatTags) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::BlobHeat)) {
      ZEV_LOG_TRACE(kLogZori, "capability: blob-heat tags over the per-announce cap; refused whole",
                    log_field("from_node", node_id_text(from_node)), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  const bool direct = a.hop_count == 0;
  // Hop count 0 claims that the sender is the origin: peer 7 sending node_id 9 is refused at hop 0
  // but goes on as relayed at hop 1.
  if (direct && a.node_id != from_node) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::NodeIdMismatch)) {
      ZEV_LOG_TRACE(kLogZori, "capability: node_id mismatch (peer can only announce for itself)",
                    log_field("from_node", node_id_text(from_node)),
                    log_field("ann_node", node_id_text(a.node_id)), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  if (a.node_id == ctx.own_node_id) return;
  // Directness is part of the key, so a direct copy arriving after a relayed one of the same
  // version still reaches pinning and subnet placement, which relayed copies skip.
  const SeenAnnouncementKey key{a.node_id, a.version, direct};
  if (ctx.seen && ctx.seen->contains(key)) {
    if (ctx.counters) ctx.counters->duplicates.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const bool is_signed = a.signature.has_value();
  if (!is_signed && ctx.require_signed) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::Unsigned)) {
      ZEV_LOG_TRACE(kLogZori, "capability: unsigned announcement rejected",
                    log_field("from_node", node_id_text(from_node)), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  const Instant now = ctx.clock ? ctx.clock->now() : SystemClock::instance().now();
  // A relayed copy of an origin the fold does not hold spends its sender's
  // budget of new origins (near ones their own); past it the copy is
  // dropped before the costly verify and leaves nothing behind. A direct
  // one names its sender only.
  if (!direct && ctx.budget && !(ctx.fold && ctx.fold->entry_generation(a.node_id))) {
    // A drop here leaves the seen table untouched, so a later copy of the same version is judged
    // afresh, for instance when the window has ended.
    if (const NewOriginBudget::Refusal refusal = ctx.budget->take(from_node, now, a.hop_count == 1)) {
      if (ctx.counters) ctx.counters->over_budget.fetch_add(1, std::memory_order_relaxed);
      if (LogPowersOfTwo::hits(refusal.count)) {
        if (refusal.spent == NewOriginBudget::Window::Peer) {
          ZEV_LOG_WARN(kLogZori, "capability: new origins over the peer's budget; announcement dropped",
                       log_field("from_node", node_id_text(from_node)), log_field("dropped", refusal.count));
        } else {
          ZEV_LOG_WARN(kLogZori, "capability: new origins over the node's budget; announcement dropped",
                       log_field("from_node", node_id_text(from_node)), log_field("dropped", refusal.count));
        }
      }
      return;
    }
  }
  // The copy going on is written from the same rendering the signature
  // check needs.
  const auto forwarded_hop = static_cast<uint8_t>(a.hop_count == UINT8_MAX ? UINT8_MAX : a.hop_count + 1);
  std::string forwarded_json;
  if (is_signed && !a.verify_and_render(forwarded_hop, forwarded_json).ok()) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::Signature)) {
      ZEV_LOG_TRACE(kLogZori, "capability: signature verification failed",
                    log_field("from_node", node_id_text(from_node)), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  // Unsigned copies are held to this too, so nothing past this point works with a node_id that its
  // entity_id does not yield.
  const NodeId derived = a.entity_id.node_id();
  if (derived != a.node_id) {
    if (const uint64_t n = refusal_line(ctx, IngestRefusal::Derivation)) {
      ZEV_LOG_TRACE(kLogZori, "capability: node_id does not match entity_id derivation",
                    log_field("from_node", node_id_text(from_node)),
                    log_field("claimed_node", node_id_text(a.node_id)),
                    log_field("derived_node", node_id_text(derived)), log_field("count", n));
    }
    refused(ctx);
    return;
  }
  if (is_signed && direct && ctx.pin) {
    if (ctx.pin(from_node, a.entity_id) == PinOutcome::Refused) {
      refused(ctx);
      return;
    }
  }
  if (is_signed && direct && ctx.subnet_policy) {
    if (auto table = ctx.peer_subnets.lock()) {
      table->insert(from_node, assign_subnet(ctx.subnet_policy->rules(), a.capabilities));
    }
  }

  const WallTime wall = ctx.clock ? ctx.clock->wall_now() : SystemClock::instance().wall_now();
  // Recorded after the last refusal; otherwise a rejected event would make a later valid copy of
  // the same version look like a duplicate. The key goes in before the digest that stands for it.
  if (ctx.seen) ctx.seen->record(key, now);
  if (digest) ctx.digests->record(*digest, key);
  if (ctx.counters) ctx.counters->accepted.fetch_add(1, std::memory_order_relaxed);

  // The hop count is outside the signature: only a verified copy may teach
  // a route or travel on.
  if (is_signed && !direct && ctx.learn_path) {
    // A copy received at hop 1 teaches metric 3. Hop 255 gives 257, which still fits the uint16_t.
    ctx.learn_path(a.node_id, from_node, static_cast<uint16_t>(a.hop_count + kPathMetricOffset));
  }
  // The TTL is signed, so the copies going on keep it; only what this node
  // keeps is cut short.
  const uint32_t kept_ttl = direct ? a.ttl_secs : std::min(a.ttl_secs, ctx.relayed_max_ttl_secs);
  // A copy received at hop 14 goes out as 15; one received at 15 is folded but neither stored nor
  // forwarded.
  if (is_signed && a.hop_count < kForwardHopLimit) {
    if (ctx.store) {
      // Unlike kept_ttl, this cap covers direct origins too: at the default 600, a direct TTL of
      // 3600 is passed as 600 here but stays 3600 for the fold.
      const uint32_t lifetime = announcement_lifetime_secs(
          forwarded_hop, std::min(a.ttl_secs, ctx.relayed_max_ttl_secs), a.timestamp_ns, wall);
      // The store gets its own copy of the text before the forward hook takes the string by move.
      // Its outcome is ignored, so an announcement the store turns away still travels on.
      ctx.store->offer(StoredAnnouncement{a.node_id, a.version, a.timestamp_ns, a.ttl_secs, forwarded_hop,
                                          std::make_shared<const std::string>(forwarded_json)},
                       lifetime, now);
    }
    if (ctx.forward) {
      ctx.forward(std::move(forwarded_json), a.node_id, from_node);
      if (ctx.counters) ctx.counters->forwarded.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // From here the decoded object serves this node alone. Its fields may no longer match the signed
  // text, so it must not be rendered or verified again.
  a.ttl_secs = kept_ttl;
  strip_placement_metadata(a);
  if (from_node != ctx.own_node_id) filter_heat_tags(a.capabilities);
  if (ctx.fold) {
    std::optional<OwnershipProjection> owner;
    if (a.owner_cert) {
      const OwnerAuthorityReading reading = read_owner_authority(ctx.authority);
      owner = apply_owner_cert(a, is_signed, reading.floors(), unix_secs(wall));
    }
    CapabilityPayload payload = index_announcement_attributes(a, wall);
    payload.attributes.is_signed = is_signed;
    payload.ownership = owner;
    // Nearer origins take precedence past the fold's byte bound.
    payload.distance = a.hop_count;
    auto applied = ctx.fold->apply_payload(std::move(payload));
    if (!applied.ok()) {
      // Forwarded and stored all the same: only this node does not hold it.
      if (ctx.counters) ctx.counters->fold_refused.fetch_add(1, std::memory_order_relaxed);
      if (const uint64_t n = refusal_line(ctx, IngestRefusal::Fold)) {
        ZEV_LOG_WARN(kLogZori, "capability: announcement not held; the capability fold refused it",
                     log_field("from_node", node_id_text(from_node)), log_field("origin", node_id_text(a.node_id)),
                     log_field("hop_count", a.hop_count), log_field("reason", applied.error().message()),
                     log_field("count", n));
      }
    }
    if (owner) {
      // The floors are read a second time after the apply, so one raised in between still counts
      // against this owner. This runs even when the fold refused the payload.
      const OwnerAuthorityReading reading = read_owner_authority(ctx.authority);
      retract_below_floor(*ctx.fold, reading.floors(), a.entity_id, *owner);
    }
  }
  // Also reached without a fold or after it refused the payload, so the call does not prove that
  // the origin is held.
  if (ctx.accepted) ctx.accepted(a.node_id);
}

}  // namespace zev

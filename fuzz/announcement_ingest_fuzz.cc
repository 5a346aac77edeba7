// What a peer sends on 0x0C00: one event through the whole ingest (digest,
// decode, checks, signature, pin, store, forward, heat filter, owner
// certificate and fold), relayed and direct, with signatures required and
// not; and the same bytes as an org-scoped descriptor.
#include "core/announce/announcement_ingest.h"
#include "core/announce/scoped_checks.h"
#include "core/org/org_capability_grant.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ManualClock clock;
  static AnnouncementIngest* strict = [] {
    auto* c = new AnnouncementIngest();
    c->own_node_id = 1;
    c->seen = std::make_shared<AnnouncementSeenTable>();
    c->digests = std::make_shared<AnnouncementDigestCache>(64);
    c->store = std::make_shared<SignedAnnouncementStore>();
    c->fold = std::make_shared<CapabilityFold>(clock);
    c->clock = &clock;
    c->pin = [](NodeId, const EntityId&) { return PinOutcome::NewlyPinned; };
    c->learn_path = [](NodeId, NodeId, uint16_t) {};
    // Floors present, so a kept certificate meets the floor check.
    c->authority = [] {
      OwnerAuthorityReading r;
      r.authority = OrgAuthorityView{nullptr, std::make_shared<const FloorMap>(), 1, false};
      return r;
    };
    c->forward = [](std::string json, NodeId, NodeId) {
      // What goes on must read back.
      if (!CapabilityAnnouncement::from_json_bytes(json).ok()) __builtin_trap();
    };
    return c;
  }();
  static AnnouncementIngest* lax = [] {
    auto* c = new AnnouncementIngest(*strict);
    c->require_signed = false;
    return c;
  }();
  const ByteSpan input(data, size);
  // The sender is the announced node when the event names it, so the
  // checks past the sender binding are reached too.
  NodeId from = 2;
  auto parsed = CapabilityAnnouncement::from_json_bytes(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.ok()) from = parsed->node_id;
  ingest_capability_announcement(*strict, from, input);
  ingest_capability_announcement(*lax, from == 1 ? 3 : from, input);
  static const ByteArray<32> digest = org_capability_digest("zrpc:infer");
  if (check_scoped_capability_descriptor(input, digest) == ScopedDescriptorCheck::Match) {
    // Only the canonical encoding of the granted tag matches.
    auto set = CapabilitySet::decode_bounded(input);
    if (!set || set->encode_compact() != Bytes(data, data + size)) __builtin_trap();
  }
  return 0;
}

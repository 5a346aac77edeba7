// What a peer sends on 0x0C00: one event through the whole ingest (decode,
// checks, signature, pin, store, forward, heat filter and fold), relayed
// and direct, with signatures required and not.
#include "core/announce/announcement_ingest.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ManualClock clock;
  static AnnouncementIngest* strict = [] {
    auto* c = new AnnouncementIngest();
    c->own_node_id = 1;
    c->seen = std::make_shared<AnnouncementSeenTable>();
    c->store = std::make_shared<SignedAnnouncementStore>();
    c->fold = std::make_shared<CapabilityFold>(clock);
    c->clock = &clock;
    c->pin = [](NodeId, const EntityId&) { return PinOutcome::NewlyPinned; };
    c->learn_path = [](NodeId, NodeId, uint16_t) {};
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
  return 0;
}

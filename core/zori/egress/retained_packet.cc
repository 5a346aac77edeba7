#include "core/zori/egress/retained_packet.h"

#include <memory>

namespace zev {

namespace {

struct WithHeader {
  RetainedPacket packet;
  RetainedHeader header;
};

// The deleter type marks the packets made here: std::get_deleter finds it
// only in their control blocks.
struct WithHeaderDeleter {
  WithHeader* owner = nullptr;
  void operator()(const RetainedPacket*) const { delete owner; }
};

}  // namespace

RetainedPacketRef make_retained_packet(std::vector<SharedBytes> events, uint64_t seq,
                                       RetainedHeader header) {
  auto* owner = new WithHeader{RetainedPacket{std::move(events), seq}, header};
  return RetainedPacketRef(&owner->packet, WithHeaderDeleter{owner});
}

std::optional<RetainedHeader> retained_header(const RetainedPacketRef& packet) {
  if (!packet) return std::nullopt;
  const auto* d = std::get_deleter<WithHeaderDeleter>(packet);
  if (!d || !d->owner) return std::nullopt;
  return d->owner->header;
}

}  // namespace zev

/*
 * Splits a packet's payload into events, guided by the event count in its header, and passes them
 * in one call to the reflex or rendezvous handler.
 */
#include "core/zori/inbound/nat_arms.h"

#include <vector>

#include "core/nat/reflex.h"
#include "core/nat/rendezvous.h"

namespace zev {

namespace {
std::vector<ByteSpan> events_of(const DispatchFrame& frame) {
  return split_events(frame.payload.span(), frame.header.event_count);
}
}  // namespace

void ReflexArm::on_frame(const DispatchFrame& frame) {
  handle_reflex_packet(node_, frame.from_node, events_of(frame));
}

void RendezvousArm::on_frame(const DispatchFrame& frame) {
  handle_rendezvous_packet(node_, frame.from_node, events_of(frame));
}

}  // namespace zev

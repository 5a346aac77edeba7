#include "core/zori/inbound/delivery_hint.h"


namespace zev {

// Every count is read before the look-up it guards: a change during the
// look-up moves the count past the one kept, so the next frame looks again.

// A kept stream stands until it leaves its session's table: every removal
// marks it.
StreamRef DeliveryHint::peer_stream(SessionStreams& streams, StreamId id, bool reliable_packet) {
  KeptStream& k = stream_;
  if (k.streams == &streams && k.session == streams.session_id() && k.id == id) {
    StreamRef s = k.state.lock();
    if (s && !s->left_table.load(std::memory_order_acquire)) return s;
  }
  StreamRef s = streams.peer_stream(id, reliable_packet);
  k = KeptStream{&streams, streams.session_id(), id, s};
  return s;
}

ChannelHandlers::Bucket DeliveryHint::handlers(const ChannelHandlers& handlers, uint16_t wire_hash) {
  const uint64_t changes = handlers.changes();
  KeptAbsence& k = absence_;
  if (k.handlers == &handlers && k.wire_hash == wire_hash && k.changes == changes) return nullptr;
  ChannelHandlers::Bucket found = handlers.lookup(wire_hash);
  if (!found) k = KeptAbsence{&handlers, wire_hash, changes};
  return found;
}

std::shared_ptr<ChannelSink> DeliveryHint::sink(const ChannelSinks& sinks, uint64_t stream,
                                                ChannelHash* channel) {
  const uint64_t changes = sinks.changes();
  KeptSink& k = sink_;
  if (k.sinks == &sinks && k.stream == stream && k.changes == changes) {
    *channel = k.channel;
    return k.sink.lock();
  }
  ChannelHash found{stream};
  std::shared_ptr<ChannelSink> s = sinks.of_stream(stream, &found);
  k = KeptSink{&sinks, stream, changes, found, s};
  *channel = found;
  return s;
}

}  // namespace zev

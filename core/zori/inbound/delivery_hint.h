// What one receive loop found for its last channel frame: the stream the
// gate used, whether the channel hash has handlers, and the channel's sink.
// A node that hears one datagram per wake among hundreds of others finds
// each table cold; the loop's own frame is warm. The stream stands until it
// leaves its session's table, the other answers while their table's change
// count holds; all are kept weakly: nothing here keeps a stream or a sink
// alive. One loop uses its hint, one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/zori/channel_delivery.h"
#include "wire/stream.h"

namespace zev {

class DeliveryHint {
 public:
  // The stream of a peer's packet, as `streams.peer_stream` finds or makes it.
  StreamRef peer_stream(SessionStreams& streams, StreamId id, bool reliable_packet);

  // `handlers.lookup(wire_hash)`: a bucket is looked up every time (it is
  // the RPC path, which reads its list), only an empty answer is kept.
  ChannelHandlers::Bucket handlers(const ChannelHandlers& handlers, uint16_t wire_hash);

  // The sink of the stream's channel (its hash, or the hash without the
  // publication bit) and the channel it is kept under; null when neither has
  // one.
  std::shared_ptr<ChannelSink> sink(const ChannelSinks& sinks, uint64_t stream,
                                    ChannelHash* channel);

 private:
  struct KeptStream {
    const SessionStreams* streams = nullptr;
    SessionId session = 0;
    StreamId id = 0;
    std::weak_ptr<StreamState> state;
  };
  struct KeptAbsence {
    const ChannelHandlers* handlers = nullptr;
    uint16_t wire_hash = 0;
    uint64_t changes = 0;
  };
  struct KeptSink {
    const ChannelSinks* sinks = nullptr;
    uint64_t stream = 0;
    uint64_t changes = 0;
    ChannelHash channel{};
    std::weak_ptr<ChannelSink> sink;  // empty: the channel had none
  };
  KeptStream stream_;
  KeptAbsence absence_;
  KeptSink sink_;
};

}  // namespace zev

/*
 * Takes one frame of channel data and hands its events to a local consumer. on_frame first settles
 * whether the stream id means a transfer, which needs the handler, sink and subscription tables,
 * and only then runs the gate. Replies for the transfer engine pass through as views of the
 * payload; other events are kept as SharedBytes in one vector that is moved down the chain until a
 * consumer takes it. RPC requests for unserved services are taken out of that vector just before
 * the sink and the shards are tried.
 */
#include "core/zori/inbound/channel_data_arm.h"

#include <array>

#include "core/channels/channel_name.h"
#include "core/rpc/rpc_channels.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/delivery_hint.h"
#include "core/zori/inbound/session_dispatch.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/utf8.h"

namespace zev {

namespace {

constexpr std::string_view kRpcLogTarget = "zori.rpc";
constexpr uint8_t kRequest = 0x10;
constexpr size_t kMetaSize = 32;  // EventMeta; the target hash ends it

// Reads bytes 24 to 31 without a check of its own. is_rpc_event vouches for 24 bytes only, so
// callers compare the size with kMetaSize first.
uint64_t target_of(ByteSpan e) { return le::load64(e.data() + 24); }

}  // namespace

bool is_rpc_event(ByteSpan event) {
  return event.size() >= 24 && event[0] >= 0x10 && event[0] <= 0x16;
}

bool is_rpc_request(ByteSpan event) { return event.size() >= 24 && event[0] == kRequest; }

// Stream 10 with 4 shards gives 10 % 4 = 2, so one stream's events stay in one shard while the
// count is unchanged. The zero test guards the modulo, which is undefined for a zero divisor.
uint16_t inbound_shard_of(uint64_t stream_id, uint16_t shard_count) {
  return shard_count == 0 ? 0 : static_cast<uint16_t>(stream_id % shard_count);
}

ChannelDataArm::ChannelDataArm(ChannelDataSettings settings, ChannelDataTables tables)
    : settings_(settings), tables_(std::move(tables)) {}

// The answer leaves the callback through `awaited`, which stays false if the callback does not
// run.
bool ChannelDataArm::transfer_awaited(const DispatchFrame& f) const {
  if (!tables_.transfers) return false;
  bool awaited = false;
  tables_.transfers->with([&](BlobTransferService& engine) {
    awaited = engine.expects_reply(f.header.stream_id, f.session->session_id());
  });
  return awaited;
}

void ChannelDataArm::on_frame(const DispatchFrame& f) {
  // A transfer stream's packet that no transfer awaits from this session (a
  // late retransmit after the fetch ended, or a stranger's forgery) stops
  // here: the gate would open the stream again and nothing would close it.
  const bool to_transfers = is_transfer_stream(f.header.stream_id) && !channel_stream(f);
  if (!f.pre_ordered && to_transfers && !transfer_awaited(f)) return;
  // A pre_ordered frame, or one without a packet, goes on without the gate. When the gate answers
  // false, the frame ends before any of its events is read.
  if (!f.pre_ordered && f.packet != nullptr &&
      !pass_stream_gate(*f.packet, f.payload, f.from_node, f.session, f.node, true)) {
    return;
  }
  const uint64_t stream = f.header.stream_id;
  // An unset subnet_control_channel equals no stream, so this needs both the hook and a configured
  // channel.
  const bool subnet_control = tables_.subnet_control && settings_.subnet_control_channel == stream;
  // The control channel is left out here even if its id looks like a transfer stream's: its events
  // must reach the hook first and go to the engine further down.
  if (to_transfers && !subnet_control) {
    // A transfer's reply: the engine copies the events out while this runs,
    // so they stay views of the payload. A slice packet holds one event.
    if (!tables_.transfers) return;
    constexpr size_t kInline = 4;
    std::array<ByteSpan, kInline> inline_spans;
    std::vector<ByteSpan> more;
    size_t count = 0;
    auto reader = f.events();
    while (auto e = reader.next()) {
      if (count < kInline) {
        inline_spans[count++] = *e;
        continue;
      }
      // The fifth event finds `more` empty and copies the four inline spans over before it is
      // appended, so the order holds. Up to four events need no vector storage.
      if (more.empty()) more.assign(inline_spans.begin(), inline_spans.end());
      more.push_back(*e);
    }
    const std::span<const ByteSpan> spans =
        more.empty() ? std::span<const ByteSpan>(inline_spans.data(), count) : std::span<const ByteSpan>(more);
    tables_.transfers->with([&](BlobTransferService& engine) {
      engine.on_reply(stream, f.session->session_id(), f.header.stream_seq, spans);
    });
    return;
  }
  // From here on the events may be delivered or queued, so each is kept as SharedBytes instead of
  // a bare view.
  std::vector<SharedBytes> events;
  auto reader = f.events();
  while (auto e = reader.next()) events.push_back(f.keep(*e));

  // Runs before the vector is moved into a consumer, and takes nothing out of it.
  if (subnet_control) {
    for (const auto& e : events) tables_.subnet_control(f.from_node, e.span());
  }
  // A non-null bucket claims the whole frame: events that to_handlers drops do not fall through to
  // the sink or the shards.
  if (ChannelHandlers::Bucket list = handlers_of(f)) {
    to_handlers(f, *list, std::move(events));
    return;
  }
  // Only the subnet control channel gets here with a transfer stream's id; other transfer replies
  // returned above.
  if (to_transfers) {
    if (!tables_.transfers) return;
    std::vector<ByteSpan> spans(events.begin(), events.end());
    tables_.transfers->with([&](BlobTransferService& engine) {
      engine.on_reply(stream, f.session->session_id(), f.header.stream_seq, spans);
    });
    return;
  }

  // Answered requests are gone from the vector after this, so the indices in the event ids below
  // count only what stayed.
  events = reply_unserved_requests(std::move(events), f.from_node, f.header.origin_hash);

  if (tables_.sinks) {
    // Starts as the stream's own id; the look-up may replace it with the channel the sink is kept
    // under, and that one is passed to deliver.
    ChannelHash channel{stream};
    DeliveryHint* hint = f.node.delivery_hint.get();
    std::shared_ptr<ChannelSink> sink = hint ? hint->sink(*tables_.sinks, stream, &channel)
                                             : tables_.sinks->of_stream(stream, &channel);
    if (sink) {
      for (auto& e : events) sink->deliver(std::move(e), f.from_node, channel);
      return;
    }
  }
  // If every event was an answered request, nothing is left to count or queue.
  if (!tables_.shards || events.empty()) return;
  if (!subscribed(stream)) {
    tables_.shards->count_unsubscribed(events.size());
    return;
  }
  // The observer sees each waiting event with the view of the peer whose
  // origin the packet carries; an origin no session owns has no view.
  std::shared_ptr<InboundObserver> observer = tables_.observer ? tables_.observer->get() : nullptr;
  SenderView sender;
  if (observer && tables_.sender_views && tables_.capabilities && tables_.sessions) {
    const OriginHash origin = f.header.origin_hash;
    if (auto node = tables_.sessions->identity_pins->origin_index.get(origin)) {
      sender = tables_.sender_views->view(*node, *tables_.capabilities);
    }
  }
  // The observer must run before the loop below, which moves the bytes out of `events`.
  if (observer && sender) {
    for (const SharedBytes& e : events) {
      observer->observe(f.header.channel_hash, f.header.origin_hash, sender, e);
    }
  }
  const uint16_t shard = inbound_shard_of(stream, settings_.shard_count);
  std::vector<InboundEvent> queued;
  queued.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    InboundEvent ev;
    // The position keeps events of one packet apart: the second event of stream_seq 7 gets the id
    // "7:1".
    ev.id = std::to_string(f.header.stream_seq) + ":" + std::to_string(i);
    ev.bytes = std::move(events[i]);
    ev.stream_seq = f.header.stream_seq;
    ev.shard = shard;
    queued.push_back(std::move(ev));
  }
  tables_.shards->push(shard, std::move(queued));
}

// on_frame can ask this twice for one frame, first through channel_stream. With a hint, a kept
// absence answers the second call without another look-up while the table's change count holds.
ChannelHandlers::Bucket ChannelDataArm::handlers_of(const DispatchFrame& f) const {
  if (!tables_.handlers) return nullptr;
  if (DeliveryHint* hint = f.node.delivery_hint.get()) {
    return hint->handlers(*tables_.handlers, f.header.channel_hash);
  }
  return tables_.handlers->lookup(f.header.channel_hash);
}

bool ChannelDataArm::channel_stream(const DispatchFrame& f) const {
  if (handlers_of(f)) return true;
  const uint64_t stream = f.header.stream_id;
  if (tables_.sinks && tables_.sinks->get(ChannelHash{stream})) return true;
  return subscribed(stream);
}

// A stream matches under its own id or, if it has the publication bit, under the id with that bit
// cleared. Without the bit the second look-up would only repeat the first.
bool ChannelDataArm::subscribed(uint64_t stream) const {
  if (!tables_.subscriptions) return false;
  if (tables_.subscriptions->contains(ChannelHash{stream})) return true;
  return (stream & kPublicationStreamBit) &&
         tables_.subscriptions->contains(ChannelHash{stream & ~kPublicationStreamBit});
}

void ChannelDataArm::to_handlers(const DispatchFrame& f,
                                 const std::vector<ChannelHandlers::Entry>& list,
                                 std::vector<SharedBytes> events) const {
  if (list.empty()) return;
  // Handlers receive from_node as the sender's identity, so with none resolved the whole frame is
  // dropped, events that are not RPC included.
  if (f.from_node == 0) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kRpcLogTarget,
                 "dropping talvor-RPC event: wire session has no resolvable NodeId; refusing to "
                 "deliver under sentinel binding",
                 log_field("session_id", log_hex(f.session->session_id())),
                 log_field("peer_addr", f.session->addr().debug()));
    return;
  }
  const SessionId session = f.session->session_id();
  const OriginHash origin = f.header.origin_hash;
  for (auto& e : events) {
    if (is_rpc_event(e.span())) {
      // An event of 24 to 31 bytes passes is_rpc_event but has no complete target hash to read.
      if (e.size() < kMetaSize) continue;
      // The bucket was found by a 16-bit hash that several channels can share; the 64-bit target
      // picks the one meant.
      const uint64_t target = target_of(e.span());
      const ChannelHandlers::Entry* only = nullptr;
      size_t matches = 0;
      for (const auto& h : list) {
        if (h.channel.value == target) {
          only = &h;
          ++matches;
        }
      }
      // No handler, or two that could each claim the call: nobody gets it.
      if (matches == 1) only->handler->deliver(std::move(e), session, only->channel, origin, f.from_node);
      continue;
    }
    // Other events go to each handler in the bucket under that handler's own channel, so `e` is
    // not moved here.
    for (const auto& h : list) h.handler->deliver(e, session, h.channel, origin, f.from_node);
  }
}

// Each request runs through a chain of tests on `answer`; the first that fails turns it false and
// the event is kept for the consumers that follow.
std::vector<SharedBytes> ChannelDataArm::reply_unserved_requests(std::vector<SharedBytes> events,
                                                                 NodeId from_node,
                                                                 OriginHash origin) const {
  bool any = false;
  for (const auto& e : events) any = any || is_rpc_request(e.span());
  // With no request in the frame, or no hook to answer it, the vector goes back as it came.
  if (!any || !tables_.reply_unserved_service) return events;

  std::vector<SharedBytes> kept;
  kept.reserve(events.size());
  for (auto& e : events) {
    ByteSpan b = e.span();
    bool answer = is_rpc_request(b) && b.size() >= kMetaSize + 1;
    const size_t n = answer ? b[kMetaSize] : 0;
    std::string service;
    // The service name follows a length byte at offset 32, so a name of 4 bytes needs at least 32
    // + 1 + 4 = 37 bytes. An empty or cut-off name is not answered.
    answer = answer && n != 0 && kMetaSize + 1 + n <= b.size();
    if (answer) {
      service.assign(reinterpret_cast<const char*>(b.data() + kMetaSize + 1), n);
      answer = is_utf8(service);
    }
    if (answer) {
      // The name must hash to the very target the event carries, and no handler may serve that
      // channel; a name that disagrees with its target gets no answer.
      auto requests = rpc_request_channel(service);
      answer = requests.ok() && channel_hash(requests.value()).value == target_of(b) &&
               !(tables_.handlers && tables_.handlers->serves(channel_hash(requests.value())));
    }
    answer = answer && from_node != 0;
    answer = answer && !(tables_.strikes && tables_.strikes->locked_out(from_node));
    // The origin is the sender's to choose: answer only to the session
    // peer's own.
    answer = answer && tables_.sessions &&
             tables_.sessions->identity_pins->origin_index.get(origin) == from_node;
    if (!answer) {
      kept.push_back(std::move(e));
      continue;
    }
    UnservedRequest r;
    r.peer = from_node;
    r.caller_origin = origin;
    r.call_id = le::load64(b.data() + 12);
    // The body is built from `service` before the next line moves the string away.
    r.body = "no zRPC service " + service + " is served on this node";
    r.service = std::move(service);
    tables_.reply_unserved_service(std::move(r));
  }
  return kept;
}

}  // namespace zev

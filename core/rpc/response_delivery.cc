/*
 * Carries one RPC response event to its caller. publish_rpc_response fits the event, notes whether
 * it is a fragment, inserts the channel hash and passes it to deliver_rpc_event. That tries the
 * given node, or else the node indexed under the caller's origin, and falls back to the reply
 * channel's subscribers when there is no route or its session is gone. Direct-only frames do not
 * take the fallback, nor does a fragment that had a node to go to.
 */
#include "core/rpc/response_delivery.h"

#include <algorithm>

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"
#include "core/zori/publish_fanout.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {
// Limit handed to the fan-out for the fallback's sends.
constexpr size_t kFallbackInFlight = 32;

// Built outside the coroutine: g++ 12 mangles lambdas made in its frame.
PublishOne fallback_sender(ZoriNode& node, ChannelHash hash, SharedBytes event) {
  PublishPath path{node.egress(), node.keypair()->origin_hash(), node.shutdown_signal()};
  std::vector<SharedBytes> events{std::move(event)};
  // The captures live in this function object, not in the coroutine a call starts, so the object
  // must outlive its unfinished sends.
  return [path = std::move(path), hash, events = std::move(events)](
             AsyncSemaphore& permits, NodeId id) -> asio::awaitable<Status<AdapterError>> {
    // `events` is copied, not moved, because the same object serves each subscriber in turn.
    PublishSend one{id, hash, publication_stream(hash), false, events, std::nullopt};
    co_return co_await publish_with_permit(permits, path, std::move(one));
  };
}

}  // namespace

// Expects the event before insert_channel_hash, since the response is decoded from a fixed offset.
// Another dispatch kind, an event with nothing after its meta, or a response that does not decode
// counts as not a fragment.
bool is_fragment_event(ByteSpan event) {
  if (event.size() <= kEventMetaSize || event[0] != static_cast<uint8_t>(RpcDispatch::Response)) {
    return false;
  }
  auto r = RpcResponse::decode(SharedBytes::copy_of(event.subspan(kEventMetaSize)));
  if (!r.ok()) return false;
  return std::any_of(r->headers.begin(), r->headers.end(), is_fragment_header);
}

asio::awaitable<Status<AdapterError>> publish_rpc_response(ZoriNode& node, ResponseDelivery d) {
  auto fitted = fit_rpc_event(d.event.to_bytes());
  if (!fitted.ok()) co_return err(std::move(fitted).error());
  // From here on the fitted bytes are used, not d.event, so the fragment test and the hash apply
  // to what is really sent.
  const Bytes& event = fitted.value();
  const bool fragment = is_fragment_event(event);
  SharedBytes delivered = SharedBytes::copy_of(insert_channel_hash(event, d.reply_hash.value));
  co_return co_await deliver_rpc_event(node, std::move(d), std::move(delivered), fragment);
}

asio::awaitable<Status<AdapterError>> deliver_rpc_event(ZoriNode& node, ResponseDelivery d,
                                                        SharedBytes delivered, bool fragment) {
  // A node given by the caller wins over the index. A direct-only frame without one skips the
  // lookup and ends just below as a success with nothing sent.
  std::optional<NodeId> target = d.target_node;
  if (!target && !d.direct_only) {
    target = node.sessions().identity_pins->origin_index.get(d.caller_origin);
  }
  bool fallback = !target.has_value();
  if (!target && d.direct_only) co_return Status<AdapterError>();

  if (target) {
    PublishPath path{node.egress(), node.keypair()->origin_hash(), node.shutdown_signal()};
    PublishSend send;
    send.subscriber = *target;
    send.channel = d.reply_hash;
    send.stream = d.stream_id;
    send.reliable = true;
    send.stream_window = kRpcReplyStreamWindow;
    send.events.push_back(delivered);
    if (fragment) {
      // Ties the piece to the session named in the delivery; on another session it would be parted
      // from the pieces sent before it.
      send.pinned = d.pinned_session;
    } else if (!d.direct_only) {
      // Lost here, the answer would leave its caller waiting out its
      // deadline: a full window is waited out like a fragment's.
      send.window_wait_until = saturating_add(node.clock().now(), kResponseWindowWait);
    }
    auto sent = co_await subscriber_publish(std::move(path), std::move(send));
    // An error ends the delivery here. Only an outcome other than Sent goes on to the cases below.
    if (!sent.ok()) co_return err(std::move(sent).error());
    if (sent.value() == PublishOutcome::Sent) co_return Status<AdapterError>();
    // Reported as an error, unlike the direct-only case, so the sender learns that this session
    // can take no more pieces.
    if (fragment) co_return err(AdapterError::connection("RPC response session retired"));
    if (d.direct_only) {
      ZEV_LOG_DEBUG(kLogZoriRpc, "rpc direct-only frame: peer session gone at send time; dropping",
                    log_field("caller_origin", log_hex(d.caller_origin)),
                    log_field("target_node", log_hex(*target)));
      co_return Status<AdapterError>();
    }
    ZEV_LOG_DEBUG(kLogZoriRpc, "rpc response: resolved route has no peer session; roster fallback",
                  log_field("caller_origin", log_hex(d.caller_origin)),
                  log_field("target_node", log_hex(*target)));
    fallback = true;
  }
  if (!fallback) co_return Status<AdapterError>();
  // The reply channel names its caller: only a subscriber whose pinned
  // identity is that caller may receive the answer.
  const ChannelKey key(d.reply_channel);
  std::vector<NodeId> admitted;
  // Works on a snapshot of the roster. Of three subscribers, one pinned to the caller's origin,
  // one pinned to another and one with no pin, only the first is admitted.
  for (NodeId id : node.channels()->roster.snapshot(key)) {
    auto entity = node.sessions().identity_pins->pinned_entities.get(id);
    if (entity && entity->origin_hash() == d.caller_origin) admitted.push_back(id);
  }
  PublishOptions options{key, kFallbackInFlight, false, false};
  PublishOne send = fallback_sender(node, key.hash, delivered);
  auto published = co_await fan_out(std::move(admitted), std::move(options), std::move(send));
  if (!published.ok()) co_return err(std::move(published).error());
  co_return Status<AdapterError>();
}

}  // namespace zev

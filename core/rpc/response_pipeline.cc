/*
 * Carries answers from the code that produces them to delivery. ResponseDrainer::send and
 * drain_admission_denial each build an event, choose its reply channel and put the item on a
 * bounded queue without waiting; serve_rpc_response_task takes items off and awaits
 * publish_rpc_response for each. FragmentTransferSender does not use the queue and starts its
 * transfer directly. The two caches each have their own mutex, held only for a single cache
 * operation.
 */
#include "core/rpc/response_pipeline.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>

#include "core/rpc/fragment_transfer.h"
#include "core/rpc/response_delivery.h"
#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

// h is shifted and added back in at each step, so the order of the fields matters: swapping
// caller_origin and call_id generally gives another hash.
size_t RouteHintKeyHash::operator()(const RouteHintKey& k) const {
  uint64_t h = k.from_node * 0x9E3779B97F4A7C15ULL;
  h ^= k.caller_origin + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= k.call_id + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

void RouteHintCache::put(const RouteHintKey& k, RouteHint v) {
  std::lock_guard lock(mu_);
  cache_.put(k, v);
}

std::optional<RouteHint> RouteHintCache::lookup(const RouteHintKey& k) {
  std::lock_guard lock(mu_);
  // Copies the hint while the lock is held; the pointer refers to the cache's own entry, which
  // another thread could replace or evict after unlocking.
  if (const RouteHint* v = cache_.get(k)) return *v;
  return std::nullopt;
}

void RouteHintCache::remove(const RouteHintKey& k) {
  std::lock_guard lock(mu_);
  cache_.remove(k);
}

size_t RouteHintCache::size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::optional<ChannelKey> ReplyChannelCache::lookup(OriginHash caller) {
  std::lock_guard lock(mu_);
  if (const ChannelKey* v = cache_.get(caller)) return *v;
  return std::nullopt;
}

void ReplyChannelCache::put(OriginHash caller, ChannelKey key) {
  std::lock_guard lock(mu_);
  cache_.put(caller, std::move(key));
}

void ResponseDrainer::send(NodeId from_node, SessionId session, OriginHash caller_origin,
                           uint64_t call_id, RpcResponse response) {
  const RouteHintKey hint_key{from_node, caller_origin, call_id};
  std::optional<NodeId> target;
  // A fragment goes to the node that delivered the request, hint or not. Other responses use the
  // call's hint, and without one the target stays absent and delivery looks it up by caller
  // origin.
  if (std::any_of(response.headers.begin(), response.headers.end(), is_fragment_header)) {
    target = from_node;
  } else if (auto hint = hints_->lookup(hint_key)) {
    target = hint->node;
  }

  // service_ is fixed for this drainer, so the caller's origin alone is enough as the key. Two
  // threads may miss at once and both store the key; they derive it from the same inputs, so the
  // second put changes nothing.
  std::optional<ChannelKey> reply = replies_->lookup(caller_origin);
  if (!reply) {
    auto name = rpc_reply_channel(service_, caller_origin);
    if (!name.ok()) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc, "rpc serve_rpc: invalid reply channel name",
                   log_field("error", name.error().message()),
                   log_field("channel", rpc_reply_channel_text(service_, caller_origin)));
      return;
    }
    reply.emplace(std::move(name).value());
    replies_->put(caller_origin, *reply);
  }

  auto event = build_rpc_response_event(own_origin_, call_id, response);
  if (event.ok()) {
    ResponsePublishItem item{target,
                             reply->name,
                             SharedBytes::copy_of(event.value()),
                             caller_origin,
                             call_id,
                             session,
                             reply->hash,
                             rpc_reply_stream_id(reply->hash)};
    // Handler threads must not wait here, so a failed try_send gives the answer up and counts it
    // when stats_ is set.
    if (!queue_.try_send(std::move(item)).ok()) {
      if (stats_) stats_->response_queue_drops.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZoriRpc, "rpc serve_rpc: response drainer at capacity; dropping response",
                    log_field("caller_origin", log_hex(caller_origin)),
                    log_field("call_id", call_id));
    }
  }
  // Reached whether the event was queued, dropped or could not be built, so the hint does not
  // linger after its answer was handled.
  hints_->remove(hint_key);
}

void drain_admission_denial(ZoriNode& node, ResponseQueueSender& queue, const std::string& service,
                            OriginHash fallback_origin, uint64_t call_id, NodeId from_node,
                            uint8_t reason) {
  const uint8_t one[1] = {reason};
  const RpcResponse r = rpc_reply(static_cast<uint16_t>(RpcStatus::OrgDenied), ByteSpan(one, 1));
  auto event = build_rpc_response_event(node.keypair()->origin_hash(), call_id, r);
  if (!event.ok()) return;
  OriginHash origin = fallback_origin;
  // The origin decides both the reply channel's name and the item's caller_origin, so it has to be
  // settled before either is made.
  if (auto entity = node.sessions().identity_pins->pinned_entities.get(from_node)) {
    origin = entity->origin_hash();
  }
  auto name = rpc_reply_channel(service, origin);
  if (!name.ok()) return;
  const ChannelHash hash = channel_hash(name.value());
  // The target is given outright, so no lookup by origin is needed; session 0 because only
  // fragments are pinned to one.
  ResponsePublishItem item{from_node, std::move(name).value(), SharedBytes::copy_of(event.value()),
                           origin, call_id, 0, hash, rpc_reply_stream_id(hash)};
  if (!queue.try_send(std::move(item)).ok()) {
    ZEV_LOG_DEBUG(kLogZoriRpc, "rpc admission: response drainer at capacity; dropping denial",
                  log_field("from_node", log_hex(from_node)), log_field("call_id", call_id));
  }
}

asio::awaitable<void> serve_rpc_response_task(ResponseQueueReceiver queue,
                                              std::weak_ptr<ZoriNode> weak_node) {
  for (;;) {
    std::optional<ResponsePublishItem> item = co_await queue.recv();
    if (!item) co_return;
    // Locked anew for each item, so the task does not keep the node alive while it waits on the
    // queue, yet the node stays alive until this item's send has finished.
    std::shared_ptr<ZoriNode> node = weak_node.lock();
    if (!node) continue;  // what is queued for a gone node is dropped
    const OriginHash origin = item->caller_origin;
    const uint64_t call_id = item->call_id;
    // direct_only is false, which leaves delivery free to publish on the reply channel's roster
    // when the caller's session is gone.
    ResponseDelivery d{item->target_node, std::move(item->reply_channel), std::move(item->event),
                       origin, item->pinned_session, item->reply_hash, item->stream_id, false};
    // Awaited before the next item is taken, which keeps the order. A failure is logged and the
    // loop goes on; the item is not queued again.
    Status<AdapterError> sent = co_await publish_rpc_response(*node, std::move(d));
    if (!sent.ok()) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc, "rpc serve_rpc: response publish failed",
                   log_field("error", sent.error().message()),
                   log_field("caller_origin", log_hex(origin)), log_field("call_id", call_id));
    }
  }
}

asio::awaitable<void> FragmentTransferSender::start(LargeResponseJob job) {
  // Done before the node check, so the hint goes even when the node is gone, and before `job` is
  // moved from.
  hints_->remove({job.from_node, job.caller_origin, job.call_id});
  // The strong reference lives in the coroutine frame, so `*node` stays valid across the whole
  // transfer.
  std::shared_ptr<ZoriNode> node = node_.lock();
  if (!node) co_return;
  co_await send_rpc_response_fragments(*node, service_, std::move(job));
}

}  // namespace zev

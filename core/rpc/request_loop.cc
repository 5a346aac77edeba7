/*
 * Takes the frames of one request channel in turn and drops, refuses or applies each. The loop
 * hands org-protected registrations to serve_rpc_protected; for the rest, gate_plain_frame runs
 * the origin check, the capability gate, the route hint and the header stripping in that order.
 * Capability denials and the replies for unserved services share send_rpc_error_response, though
 * the latter run in tasks outside the loop. The fold is shared with handler tasks, so the loop
 * touches it under its mutex.
 */
#include "core/rpc/request_loop.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>
#include <string_view>

#include "core/capabilities/capability_fold.h"
#include "core/rpc/protected_serving.h"
#include "core/rpc/response_delivery.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/inbound/channel_data_arm.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// Searches raw bytes without decoding. A hit may lie in a request's body as well as in its
// headers, so it only tells the caller that decoding is worthwhile.
bool contains_bytes(ByteSpan hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it != hay.end();
}

}  // namespace

std::optional<EventMeta> check_rpc_frame_origin(const RequestFrame& f, std::string_view service,
                                                std::string_view tag, ServiceStats& stats) {
  const ByteSpan p = f.payload.span();
  // decode_event_meta below relies on this length.
  if (p.size() < kEventMetaSize) return std::nullopt;
  // The service name follows the event header as one length byte and then its bytes: a name of 4
  // needs 5 bytes past the header. An empty, cut-off or non-UTF-8 name is not judged here and goes
  // on to the origin check; a readable name of another service drops the frame uncounted.
  if (p[0] == static_cast<uint8_t>(RpcDispatch::Request) && p.size() >= kRpcEventHeaderSize + 1) {
    const size_t n = p[kRpcEventHeaderSize];
    if (n != 0 && p.size() >= kRpcEventHeaderSize + 1 + n) {
      const std::string_view name(reinterpret_cast<const char*>(p.data() + kRpcEventHeaderSize + 1),
                                  n);
      if (is_utf8(name) && name != service) return std::nullopt;
    }
  }
  EventMeta meta = decode_event_meta(p);
  // Without a delivering peer there is nobody to hold to the packet's origin, so the frame passes.
  // A caller that must not take such frames tests for them itself, as gate_plain_frame does.
  if (f.from_node == 0 || f.packet_origin == meta.origin_hash) return meta;
  stats.origin_mismatch_drops.fetch_add(1, std::memory_order_relaxed);
  ZEV_LOG_COUNTED(LogLevel::Warn, kLogZoriRpc,
               "zrpc: dropping frame whose packet origin != payload (EventMeta) origin before "
               "admission \xE2\x80\x94 a direct peer must not run the fold under a forged payload "
               "origin",
               log_field("service", service), log_field("tag", tag),
               log_field("from_node", log_hex(f.from_node)),
               log_field("packet_origin", log_hex(f.packet_origin)),
               log_field("payload_origin", log_hex(meta.origin_hash)),
               log_field("call_id", meta.seq));
  return std::nullopt;
}

// All of the node's records are merged before deciding, so the tag may come from one and the
// limits from another. If one record has the tag and no limits, and a second allows only node 7,
// then node 7 is admitted and node 8 refused.
bool capability_gate_admits(const CapabilityFold& fold, NodeId own, NodeId from_node,
                            std::string_view tag) {
  bool any = false;
  bool matched = false;
  bool restricted = false;
  bool allowed_any = false;
  bool listed = false;
  fold.visit_publisher(own, [&](const CapabilityEntry& e) {
    any = true;
    const CapabilityAttributes& a = e.attributes;
    for (const SharedTag& t : a.tags) {
      if (t && *t == tag) matched = true;
    }
    if (!a.allowed_nodes.empty()) allowed_any = true;
    if (std::find(a.allowed_nodes.begin(), a.allowed_nodes.end(), from_node) !=
        a.allowed_nodes.end()) {
      listed = true;
    }
    // Subnets and groups are not resolved to nodes here. They close the gate to everyone except
    // nodes listed by id.
    if (!a.allowed_subnets.empty() || !a.allowed_groups.empty()) restricted = true;
  });
  // With no record of its own, or none with the tag, the node refuses everyone.
  if (!any || !matched) return false;
  return (!allowed_any && !restricted) || listed;
}

// Kept only for a REQUEST whose packet origin is that of the delivering peer's pinned identity, so
// a request relayed by another node leaves no hint. The call id is part of the key, and the value
// holds the session the request came in on.
void record_route_hint(ZoriNode& node, RouteHintCache& hints, const RequestFrame& f) {
  const ByteSpan p = f.payload.span();
  if (p.size() < kEventMetaSize || p[0] != static_cast<uint8_t>(RpcDispatch::Request)) return;
  if (f.from_node == 0) return;
  auto entity = node.sessions().identity_pins->pinned_entities.get(f.from_node);
  if (!entity || entity->origin_hash() != f.packet_origin) return;
  const EventMeta meta = decode_event_meta(p);
  hints.put({f.from_node, f.packet_origin, meta.seq}, {f.from_node, f.session_id});
}

// Removes every header of that name, not just the first, and keeps the others in order.
std::vector<RpcHeader> strip_org_admission_header(std::vector<RpcHeader> headers) {
  std::erase_if(headers, [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; });
  return headers;
}

GateOutcome gate_plain_frame(ZoriNode& node, RouteHintCache& hints, RequestFrame frame,
                             std::string_view service, std::string_view tag, ServiceStats& stats) {
  // Starts out as Drop, so each early return below discards the frame without an answer.
  GateOutcome out;
  // Only frames this node handed itself may come without a delivering peer.
  if (frame.from_node == 0 && !frame.in_process) return out;
  auto meta = check_rpc_frame_origin(frame, service, tag, stats);
  if (!meta) return out;
  // Frames the node handed itself skip the gate. For a peer, a missing capability fold counts as a
  // denial.
  if (frame.from_node != 0) {
    const auto& fold = node.folds().capability;
    if (!fold || !capability_gate_admits(*fold, node.node_id(), frame.from_node, tag)) {
      out.kind = GateOutcome::Kind::GateDenied;
      out.packet_origin = frame.packet_origin;
      out.call_id = meta->seq;
      out.from_node = frame.from_node;
      return out;
    }
  }
  // Comes after the gate so that refused calls leave no hint behind.
  record_route_hint(node, hints, frame);

  const ByteSpan p = frame.payload.span();
  // The byte search spares most frames a decode and a re-encode; the decoded headers then confirm
  // the hit.
  if (p.size() >= kRpcEventHeaderSize && p[0] == static_cast<uint8_t>(RpcDispatch::Request) &&
      contains_bytes(p, kOrgAdmissionHeader)) {
    auto request = RpcRequest::decode(
        frame.payload.slice(kRpcEventHeaderSize, p.size() - kRpcEventHeaderSize));
    if (request.ok() &&
        std::any_of(request->headers.begin(), request->headers.end(),
                    [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; })) {
      request->headers = strip_org_admission_header(std::move(request->headers));
      // The event header is copied unchanged, so the call id and origin survive and only the
      // request after it is encoded again.
      Bytes rebuilt(p.begin(), p.begin() + kRpcEventHeaderSize);
      if (request->encode(rebuilt).ok()) frame.payload = SharedBytes::copy_of(rebuilt);
    }
  }
  out.kind = GateOutcome::Kind::Admitted;
  out.frame = std::move(frame);
  return out;
}

asio::awaitable<void> send_rpc_error_response(ZoriNode& node, std::string service, std::string body,
                                              OriginHash fallback_origin, uint64_t call_id,
                                              NodeId from_node, uint16_t status) {
  const RpcResponse r = rpc_reply(status, body);
  auto event = build_rpc_response_event(node.keypair()->origin_hash(), call_id, r);
  if (!event.ok()) co_return;
  // The pinned identity wins over the fallback because the reply channel's name is built from this
  // origin, and the peer listens on its own.
  OriginHash origin = fallback_origin;
  if (auto entity = node.sessions().identity_pins->pinned_entities.get(from_node)) {
    origin = entity->origin_hash();
  }
  auto reply = rpc_reply_channel(service, origin);
  if (!reply.ok()) co_return;
  const ChannelHash hash = channel_hash(reply.value());
  ResponseDelivery d{from_node, std::move(reply).value(), SharedBytes::copy_of(event.value()),
                     origin, 0, hash, rpc_reply_stream_id(hash), true};
  (void)co_await publish_rpc_response(node, std::move(d));
}

namespace {

// Holds the node by shared pointer, keeping it alive until the reply is done.
asio::awaitable<void> reply_unserved_service(std::shared_ptr<ZoriNode> node, UnservedRequest r,
                                             SemaphorePermit permit) {
  co_await send_rpc_error_response(*node, std::move(r.service), std::move(r.body), r.caller_origin,
                                   r.call_id, r.peer, static_cast<uint16_t>(RpcStatus::NoSuchService));
  (void)permit;  // given back as the task ends
}

}  // namespace

// The hook holds the RPC state weakly, so it does not prolong its life, and does nothing once the
// state or node is gone. The runtime is a plain pointer and must outlive the hook.
std::function<void(UnservedRequest)> unserved_service_replier(std::shared_ptr<RpcNodeState> rpc,
                                                              Runtime& rt) {
  std::weak_ptr<RpcNodeState> weak = rpc;
  Runtime* runtime = &rt;
  return [weak, runtime](UnservedRequest r) {
    auto state = weak.lock();
    if (!state) return;
    auto node = state->node.lock();
    if (!node) return;
    std::optional<SemaphorePermit> permit = state->unserved_permits.try_acquire(1);
    // With all permits out, the request goes unanswered instead of queueing another task.
    if (!permit) return;
    spawn(*runtime, reply_unserved_service(std::move(node), std::move(r), std::move(*permit)));
  };
}

asio::awaitable<void> serve_rpc_request_task(RequestLoop loop) {
  const std::string tag = rpc_service_tag(loop.service);
  for (;;) {
    std::optional<RequestFrame> frame = co_await loop.frames.recv();
    if (!frame) co_return;
    // Locked per frame and let go before the next wait, so an idle loop does not keep the node
    // alive. With the node gone, remaining frames are taken and discarded until the queue closes.
    std::shared_ptr<ZoriNode> node = loop.node.lock();
    if (!node) continue;
    if (loop.registration.org_protected) {
      // Runs to its end before returning, so the views and references passed here stay valid
      // throughout.
      serve_rpc_protected(*node, *frame,
                          ProtectedServing{loop.service, tag, loop.registration, *loop.hints,
                                           *loop.stats, *loop.fold, loop.responses});
      continue;
    }
    GateOutcome g =
        gate_plain_frame(*node, *loop.hints, std::move(*frame), loop.service, tag, *loop.stats);
    switch (g.kind) {
      case GateOutcome::Kind::Drop:
        break;
      case GateOutcome::Kind::GateDenied: {
        loop.stats->auth_rejections.fetch_add(1, std::memory_order_relaxed);
        std::string body = "callee-side capability-auth gate denied " + tag;
        auto denial = send_rpc_error_response(*node, loop.service, std::move(body), g.packet_origin,
                                              g.call_id, g.from_node,
                                              static_cast<uint16_t>(RpcStatus::CapabilityDenied));
        // Awaited in the loop, so the next frame waits until this denial has been handled.
        co_await std::move(denial);
        break;
      }
      case GateOutcome::Kind::Admitted: {
        // Nothing is awaited while this lock is held. The session must be set under the same lock
        // as apply, or another holder could come between the two.
        std::lock_guard lock(loop.fold->mu);
        loop.fold->fold.set_session(g.frame.session_id);
        loop.fold->fold.apply(g.frame.from_node, g.frame.payload);
        break;
      }
    }
  }
}

}  // namespace zev

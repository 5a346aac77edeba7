// The request loop of a registration: the frames of its request channel,
// one at a time in arrival order, through the origin check and the
// callee-side capability-auth gate to the server fold. Also the server's
// own refusals: the capability denial and the unserved-service reply.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "core/rpc/response_pipeline.h"
#include "core/rpc/server_fold.h"
#include "core/talvor/event_meta.h"
#include "platform/channel.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;
class CapabilityFold;
class Runtime;
struct RpcNodeState;
struct UnservedRequest;

// One channel-data event for a request channel's handler.
struct RequestFrame {
  SharedBytes payload;
  SessionId session_id = 0;
  ChannelHash channel_hash;
  OriginHash packet_origin = 0;
  NodeId from_node = 0;  // 0: not from a direct peer
  // Delivered by this node to itself; only such frames may lack a peer.
  bool in_process = false;
};

struct OrgProtection;

struct ServeRegistration {
  std::shared_ptr<const std::string> service;
  uint64_t registration_id = 0;
  bool org_protected = false;  // no registration of this system sets it
  // What org admission requires of callers; read only when org_protected.
  std::shared_ptr<const OrgProtection> protection;
};

// The fold behind the mutex the request loop and handler tasks share.
struct LockedServerFold {
  std::mutex mu;
  ServerFold fold;

  template <class... A>
  explicit LockedServerFold(A&&... a) : fold(std::forward<A>(a)...) {}
};

// The frame's EventMeta, or nothing when it is to be dropped: shorter than
// 24 bytes, a REQUEST naming another service, or (counted and logged) an
// origin other than the packet's from a direct peer.
std::optional<EventMeta> check_rpc_frame_origin(const RequestFrame& f, std::string_view service,
                                                std::string_view tag, ServiceStats& stats);

// Whether this node's own capability records carry `tag` and admit
// `from_node`: some record has the tag, and either no record restricts the
// callers or `from_node` is in the union of their allowed nodes.
bool capability_gate_admits(const CapabilityFold& fold, NodeId own, NodeId from_node,
                            std::string_view tag);

struct GateOutcome {
  enum class Kind : uint8_t { Admitted, Drop, GateDenied };
  Kind kind = Kind::Drop;
  RequestFrame frame;  // Admitted
  OriginHash packet_origin = 0;
  uint64_t call_id = 0;
  NodeId from_node = 0;
};

GateOutcome gate_plain_frame(ZoriNode& node, RouteHintCache& hints, RequestFrame frame,
                             std::string_view service, std::string_view tag, ServiceStats& stats);

// Remembers that the call came straight from its caller's own node.
void record_route_hint(ZoriNode& node, RouteHintCache& hints, const RequestFrame& f);

std::vector<RpcHeader> strip_org_admission_header(std::vector<RpcHeader> headers);

// A refusal with `status` and `body`, direct to the delivering peer on the
// reply channel of its own origin (the fallback's when it has no pinned
// identity); the delivery's outcome is discarded.
asio::awaitable<void> send_rpc_error_response(ZoriNode& node, std::string service, std::string body,
                                              OriginHash fallback_origin, uint64_t call_id,
                                              NodeId from_node, uint16_t status);

// The dispatcher's hook for a REQUEST on a request channel nobody serves
// here: answers status 1 from a task of its own on `rt`, within a bounded
// number of such replies at once.
std::function<void(UnservedRequest)> unserved_service_replier(std::shared_ptr<RpcNodeState> rpc,
                                                              Runtime& rt);

struct RequestLoop {
  std::string service;
  BoundedReceiver<RequestFrame> frames;
  ServeRegistration registration;
  std::weak_ptr<ZoriNode> node;
  std::shared_ptr<RouteHintCache> hints;
  std::shared_ptr<ServiceStats> stats;
  std::shared_ptr<LockedServerFold> fold;
  ResponseQueueSender responses;  // for admission denials
};

// Runs until the request queue has closed and emptied.
asio::awaitable<void> serve_rpc_request_task(RequestLoop loop);

}  // namespace zev

/*
 * Puts a named service on a node and takes it off again. Request frames go from channel delivery
 * into a bounded queue, then through the request loop and its fold to the handler, and answers
 * return through the drainer and a second queue to the publishing task. Set-up checks its input,
 * builds that pipeline, claims the channel's handler entry, self-indexes, and only then starts the
 * tasks. The registration id obtained with the claim lets the returned handle withdraw exactly
 * this registration when it is destroyed.
 */
#include "core/rpc/serve_rpc.h"

#include "core/announce/reannounce_tasks.h"
#include "core/org/org_admission.h"
#include "core/rpc/request_loop.h"
#include "core/rpc/response_pipeline.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/self_index.h"
#include "core/rpc/service_registry.h"
#include "core/zori/announce_node.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"
#include "platform/runtime.h"

namespace zev {

namespace {

// Offers each frame of the request channel to the registration's queue
// without waiting; a full or closed queue drops it (counted, never answered:
// the caller's deadline ends that call).
class RequestChannelHandler final : public ChannelHandler {
 public:
  RequestChannelHandler(BoundedSender<RequestFrame> tx, std::shared_ptr<ServiceStats> stats)
      : tx_(std::move(tx)), stats_(std::move(stats)) {}
  void deliver(SharedBytes event, SessionId session, ChannelHash own, OriginHash origin,
               NodeId sender) override {
    // The result matters only for the drop count; delivery goes on at once, so a slow service does
    // not hold up the delivering thread. Relaxed order is enough for a counter that guards no
    // other data.
    auto sent = tx_.try_send(RequestFrame{std::move(event), session, own, origin, sender, false});
    if (!sent.ok()) stats_->request_queue_drops.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  BoundedSender<RequestFrame> tx_;
  std::shared_ptr<ServiceStats> stats_;
};

}  // namespace

// What the text must hold depends on the kind: a bare service or tool name where the sentence
// quotes it, a ready reason where it follows a colon.
std::string ServeError::message() const {
  switch (kind) {
    case Kind::CapabilityRefused:
      return "service capability refused, registration rolled back: " + text;
    case Kind::InvalidServiceName:
      return "invalid service name: " + text;
    case Kind::AlreadyServing:
      return "already serving service `" + text + "` on this node";
    case Kind::UnenforceablePricing:
      return "tool `" + text +
             "` announces pricing_terms but this serve path cannot enforce payment \xE2\x80\x94 "
             "serve paid tools via Zori::serve_tool_paid, or publish via "
             "ServerPublisher::publish_tools with payment_admission";
    case Kind::MissingPricing:
      return "tool `" + text +
             "` is served through the payment gate but announces no pricing_terms \xE2\x80\x94 "
             "attach terms to the descriptor, or serve it free via Zori::serve_tool";
    case Kind::A2aBoundsUnsupported:
      return "a2a service bounds cannot be honored by the wire: " + text;
    case Kind::PaidA2aMisconfigured:
      return "paid A2A service is misconfigured and must not degrade to free: " + text +
             " \xE2\x80\x94 fix the configuration, or publish the service as free";
    case Kind::ProtectedRequiresAuthority:
      return "protected service `" + text +
             "` requires an installed node authority; adopt one before serving";
    case Kind::InvalidProtectedRegistration:
      return "invalid protected registration: " + text;
    case Kind::SubnetExportUnauthorized:
      return "subnet export not authorized: " + text;
  }
  // Reached only when the kind holds a value outside the enumerators, since each of them returns
  // above.
  return text;
}

// Registers nothing itself: the channel, id and tasks passed in must belong to a registration
// already in place, which the destructor will withdraw.
ServeHandle::ServeHandle(std::string service, std::shared_ptr<ZoriNode> node, ChannelHash channel,
                         uint64_t registration_id, JoinHandle<void> request_loop,
                         JoinHandle<void> publisher)
    : service_(std::move(service)),
      node_(std::move(node)),
      channel_(channel),
      registration_id_(registration_id),
      request_loop_(std::move(request_loop)),
      publisher_(std::move(publisher)) {}

// Moving the node pointer leaves the source's null, and that is what keeps the source's destructor
// from withdrawing the registration the new handle now owns. The id and channel stay behind as
// harmless copies.
ServeHandle::ServeHandle(ServeHandle&& o) noexcept
    : service_(std::move(o.service_)),
      node_(std::move(o.node_)),
      channel_(o.channel_),
      registration_id_(o.registration_id_),
      request_loop_(std::move(o.request_loop_)),
      publisher_(std::move(o.publisher_)) {}

ServeHandle::~ServeHandle() {
  if (!node_) return;
  // The queue's only sender goes with the handler, so the loop ends once it
  // has taken what is queued.
  (void)node_->channels()->handlers->remove(channel_, registration_id_);
  // Both removals pass the registration id along with the name or channel, so a later registration
  // of the same service is not mistaken for this one.
  node_->service_registry().remove(service_, registration_id_);
  // The counters are unset on a node whose build did not provide them; then there are no admitted
  // calls to end.
  if (const auto& calls = node_->rpc().active_calls) {
    calls->end_registration(registration_id_, StreamEndReason::RegistrationRetired);
  }
}

// Every check that can refuse the service comes before the handler entry is claimed, apart from
// the claim itself and the self-index. An early return before the claim therefore needs no
// rollback of the handler or the served entry.
Result<ServeHandle, ServeError> serve_rpc(std::shared_ptr<ZoriNode> node, std::string service,
                                          std::shared_ptr<RpcHandler> handler,
                                          std::shared_ptr<const OrgProtection> protection) {
  if (protection) {
    if (protection->mode == OrgProtection::Mode::None) {
      return err(ServeError{ServeError::Kind::InvalidProtectedRegistration,
                            "protection mode 0 protects nothing"});
    }
    // Two separate tests: calling an empty std::function would throw, and a callable that is set
    // may still return an empty handle when no authority is installed.
    const auto& installed = node->rpc().installed_authority;
    if (!installed || !installed()) {
      return err(ServeError{ServeError::Kind::ProtectedRequiresAuthority, service});
    }
  }
  auto request_channel = rpc_request_channel(service);
  if (!request_channel.ok()) {
    return err(ServeError{ServeError::Kind::InvalidServiceName, request_channel.error().message()});
  }
  const ChannelHash hash = channel_hash(request_channel.value());
  // A node without a channel registry skips this step; with one, a refusal is reported as a bad
  // name, this time with the service name as text instead of a reason.
  if (auto registry = node->channels()->registry()) {
    if (!registry->register_service_channels(service).ok()) {
      return err(ServeError{ServeError::Kind::InvalidServiceName, service});
    }
  }

  auto requests = bounded_channel<RequestFrame>(kRpcQueueCapacity);
  // One hint cache and one stats entry are shared across the pipeline: the drainer, the fragment
  // sender and the request loop must be given the same hints object, or what one stores would be
  // lost to the others.
  auto hints = std::make_shared<RouteHintCache>();
  auto replies = std::make_shared<ReplyChannelCache>();
  auto responses = bounded_channel<ResponsePublishItem>(kRpcQueueCapacity);
  const OriginHash own_origin = node->keypair()->origin_hash();
  std::shared_ptr<ServiceStats> stats = node->rpc().stats.entry(service);
  auto drainer = std::make_shared<ResponseDrainer>(service, hints, replies, responses.sender,
                                                   own_origin, stats);
  auto large = std::make_shared<FragmentTransferSender>(service, node, hints);
  auto fold = std::make_shared<LockedServerFold>(std::move(handler), drainer, large, stats,
                                                 node->clock());
  // The table is kept as a weak reference, so if a later step fails and the fold is destroyed, the
  // entry expires and the next lookup erases it.
  node->rpc().served.add(fold->fold.in_flight());
  // The sender is moved, not copied: a second copy kept here would hold the queue open after the
  // handler is removed, and the request loop would not end.
  auto channel_handler = std::make_shared<RequestChannelHandler>(std::move(requests.sender), stats);

  // Frames may arrive from here on, before the loop runs. They wait in the queue, and those beyond
  // its capacity are dropped and counted. No id means the channel already has a handler.
  std::optional<uint64_t> id = node->channels()->handlers->entry(hash, std::move(channel_handler));
  if (!id) return err(ServeError{ServeError::Kind::AlreadyServing, service});

  // Needs the id, so it follows the claim. On failure it has already removed the handler and
  // served entries, which is why the error is returned without further cleanup; queued frames go
  // with the receiver.
  auto indexed = serve_rpc_self_index(*node, service, hash, *id);
  if (!indexed.ok()) {
    return err(ServeError{ServeError::Kind::CapabilityRefused, std::move(indexed).error()});
  }

  RequestLoop loop{service,
                   std::move(requests.receiver),
                   ServeRegistration{std::make_shared<const std::string>(service), *id,
                                     protection != nullptr, protection},
                   node,
                   hints,
                   stats,
                   std::move(fold),
                   responses.sender};
  // Started only after the self-index succeeded, so no request is handled for a registration that
  // was rolled back.
  JoinHandle<void> loop_task = spawn(serve_rpc_request_task(std::move(loop)));
  JoinHandle<void> publisher = spawn(serve_rpc_response_task(std::move(responses.receiver), node));
  // Tells the peers at once; runs detached and ends on its own.
  spawn(serve_rpc_reannounce_task(service, node->announcements()->announcer)).detach();
  // The drainer and the loop hold the queue's senders; it closes when both
  // are gone.
  responses.sender = ResponseQueueSender();
  return ServeHandle(std::move(service), std::move(node), hash, *id, std::move(loop_task),
                     std::move(publisher));
}

}  // namespace zev

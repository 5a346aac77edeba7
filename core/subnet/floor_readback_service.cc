/*
 * Carries floor-status questions over RPC in both directions. The serving side hands each request
 * body to floor_readback_handler and returns the status and body it produces. The asking side
 * sends a signed request and yields an attestation only once check_floor_readback has accepted the
 * answer against that same request.
 */
#include "core/subnet/floor_readback_service.h"

#include <chrono>
#include <utility>

#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_reply.h"
#include "core/rpc/rpc_event.h"
#include "core/subnet/floor_status_answer.h"
#include "core/zori/node.h"
#include "platform/runtime.h"

namespace zev {

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr uint16_t kServerFailed = static_cast<uint16_t>(RpcStatus::ServerFailed);

// A member coroutine: the registration's shared handler object outlives
// every call it runs, so the frame's `this` stays valid.
class FloorReadbackRpcHandler final : public RpcHandler {
 public:
  // A weak reference keeps the registration from holding the node alive.
  explicit FloorReadbackRpcHandler(std::weak_ptr<ZoriNode> node) : node_(std::move(node)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext) override {
    std::weak_ptr<SubnetNodeState> state;
    EntityKeypairHandle keypair;
    uint64_t now_secs = 0;
    {
      // Held only to read what the answer needs, never across the wait.
      auto node = node_.lock();
      if (!node) co_return rpc_reply(kServerFailed, "node is shutting down");
      state = node->subnet_state();
      keypair = node->keypair();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            node->clock().wall_now().time_since_epoch())
                            .count();
      // A wall clock before its epoch gives a negative count, which the cast alone would turn into
      // a huge time; it becomes 0 instead.
      now_secs = secs > 0 ? static_cast<uint64_t>(secs) : 0;
    }
    Runtime* runtime = Runtime::current();
    if (!runtime) co_return rpc_reply(kServerFailed, "floor readback failed");
    // An owned copy, so the awaited handler does not depend on the request's buffer.
    Bytes body(request.body.span().begin(), request.body.span().end());
    // The state goes in as a weak pointer too, so a waiting call does not by itself keep it alive.
    auto pending = floor_readback_handler(std::move(state), std::move(keypair), *runtime,
                                          std::move(body), now_secs);
    FloorReadbackReply reply = co_await std::move(pending);
    co_return rpc_reply(reply.status, reply.body);
  }

 private:
  std::weak_ptr<ZoriNode> node_;
};

}  // namespace

Result<ServeHandle, ServeError> serve_subnet_floor_readback(const std::shared_ptr<ZoriNode>& node) {
  return serve_rpc(node, std::string(kSubnetFloorService),
                   std::make_shared<FloorReadbackRpcHandler>(node));
}

// Only the member matching kind is filled in by fetch_subnet_floor, so kind must be read first.
std::string SubnetFloorFetchError::message() const {
  return kind == Kind::Call ? call.message() : code;
}

asio::awaitable<Result<FloorStatusAttestation, SubnetFloorFetchError>> fetch_subnet_floor(
    Duration budget, NodeId target, std::shared_ptr<ZoriNode> node,
    FloorStatusRequest signed_request) {
  RpcCallOptions options;
  // An absolute deadline, fixed before encoding and sending, so both count against the budget.
  options.deadline = node->clock().now() + budget;
  // The body is a copy; signed_request stays in this frame because the answer is checked against
  // it after the wait.
  SharedBytes body = SharedBytes::copy_of(signed_request.encode_signed());
  auto pending = call_rpc(node, target, std::string(kSubnetFloorService), std::move(body),
                          std::move(options));
  auto called = co_await std::move(pending);
  if (!called.ok()) {
    co_return err(SubnetFloorFetchError{SubnetFloorFetchError::Kind::Call, std::move(called).error(), {}});
  }
  // A successful call proves only that some answer came; its bytes are still unchecked here.
  auto checked = check_floor_readback(signed_request, called->body.span());
  if (!checked.ok()) {
    SubnetFloorFetchError e;
    e.kind = SubnetFloorFetchError::Kind::Check;
    e.code = std::move(checked).error();
    co_return err(std::move(e));
  }
  co_return std::move(checked).value();
}

}  // namespace zev

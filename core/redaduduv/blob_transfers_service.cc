/*
 * Carries the transfer-administration RPC from both ends. A client encodes a request, sends it
 * with a deadline and decodes the reply. On the serving node the handler works out whether the
 * caller is an admin, and answer_blob_transfers decodes the body and reads or changes the engine's
 * awaited table. Each encode has its decode here, and the two must change together because peers
 * read what the other side wrote. A refusal by the service travels inside a normal response, while
 * a failed call or an undecodable reply becomes a TransferClientError.
 */
#include "core/redaduduv/blob_transfers_service.h"

#include <algorithm>

#include "core/redaduduv/blob_transfer_engine.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/caller_identity.h"
#include "core/rpc/rpc_event.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/debug_quote.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// About 1 MiB of statuses, whatever count a reply announces.
constexpr size_t kListReserveMax = (1u << 20) / sizeof(TransferStatus);

// A member coroutine: the registration's handler outlives every call it
// runs, so the frame's `this` stays valid.
class BlobTransfersRpcHandler final : public RpcHandler {
 public:
  BlobTransfersRpcHandler(std::weak_ptr<ZoriNode> node, std::vector<EntityId> admins)
      : node_(std::move(node)), admins_(std::move(admins)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext context) override {
    RpcResponse r;
    // The locked pointer is held to the end of the call, so the node outlives the uses of its
    // sessions and engine below. The body of this early answer is plain text, not an encoded
    // BlobTransfersResponse; ServerFailed is what marks it.
    auto node = node_.lock();
    if (!node) {
      r.status = static_cast<uint16_t>(RpcStatus::ServerFailed);
      r.body = SharedBytes::copy_of(as_bytes("node is shutting down"));
      co_return r;
    }
    auto caller = caller_origin_hash(node->sessions().identity_pins->pinned_entities, context.from_node,
                                     context.caller_origin);
    // A caller whose identity cannot be established is not an RPC failure: it counts as a
    // non-admin and gets the Unauthorized answer.
    const bool admin = caller.ok() && std::find(admins_.begin(), admins_.end(), *caller) != admins_.end();
    // Looked up on each call, so an engine installed or replaced after registration is picked up.
    // The shared pointer keeps this one alive if the slot changes meanwhile.
    std::shared_ptr<BlobTransferEngine> engine = installed_blob_engine(*node);
    const Bytes answer = answer_blob_transfers(engine.get(), admin, request.body.span()).encode();
    r.body = SharedBytes::copy_of(answer);
    co_return r;
  }

 private:
  // Weak, so a registered handler does not keep its node alive.
  std::weak_ptr<ZoriNode> node_;
  // Fixed at registration. An empty list refuses every caller.
  std::vector<EntityId> admins_;
};

}  // namespace

std::shared_ptr<RpcHandler> blob_transfers_handler(std::weak_ptr<ZoriNode> node, std::vector<EntityId> admins) {
  return std::make_shared<BlobTransfersRpcHandler>(std::move(node), std::move(admins));
}

Result<ServeHandle, ServeError> serve_blob_transfers(const std::shared_ptr<ZoriNode>& node,
                                                     std::vector<EntityId> admins) {
  return serve_rpc(node, std::string(kBlobTransfersService), blob_transfers_handler(node, std::move(admins)));
}

asio::awaitable<Result<BlobTransfersResponse, TransferClientError>> blob_transfers_call(
    std::shared_ptr<ZoriNode> node, NodeId target, TransferRpcRequest request, Duration budget) {
  RpcCallOptions options;
  // The deadline is a point on the node's own clock, so the budget starts running here, before the
  // request is encoded.
  options.deadline = node->clock().now() + budget;
  SharedBytes body = SharedBytes::copy_of(request.encode());
  auto pending = call_rpc(node, target, std::string(kBlobTransfersService), std::move(body), std::move(options));
  auto called = co_await std::move(pending);
  if (!called.ok()) co_return err(TransferClientError::transport(called.error().message()));
  auto decoded = BlobTransfersResponse::decode(called->body.span());
  if (!decoded.ok()) co_return err(TransferClientError::codec(decoded.error().message()));
  co_return std::move(decoded).value();
}

Bytes TransferRpcRequest::encode() const {
  Bytes out;
  CompactWriter w(out);
  w.write_variant(static_cast<uint32_t>(kind));
  // A stream id set on a List is not sent: a List holding 5 decodes with 0 and no longer compares
  // equal.
  if (kind != Kind::List) w.write_u64(stream_id);
  return out;
}

Result<TransferRpcRequest, CodecError> TransferRpcRequest::decode(ByteSpan body) {
  CompactReader r(body);
  TransferRpcRequest req;
  // The 3 covers kinds 0 to 2 and has to grow with the enum.
  ZEV_TRY(r.get_enum(req.kind, 3, "variant"));
  if (req.kind != Kind::List) {
    ZEV_TRY_ASSIGN(req.stream_id, r.read_u64("stream_id"));
  }
  return req;
}

std::string BlobTransfersError::message() const {
  switch (kind) {
    // Decoded on the peer: its words are escaped.
    case Kind::DecodeFailed: return "request decode failed: " + debug_escape(text);
    case Kind::EngineNotInstalled: return "blob-transfer engine not installed on target";
    case Kind::Unauthorized: return "caller is not authorized to administer this node's transfers";
  }
  // Reached only when kind holds a value outside the enum. With no default above, compilers can
  // warn about a kind left out of the switch.
  return {};
}

std::string BlobTransfersError::debug() const {
  switch (kind) {
    case Kind::DecodeFailed: return "DecodeFailed(" + debug_quote(text) + ")";
    case Kind::EngineNotInstalled: return "EngineNotInstalled";
    case Kind::Unauthorized: return "Unauthorized";
  }
  return {};
}

Bytes BlobTransfersResponse::encode() const {
  Bytes out;
  CompactWriter w(out);
  // The alternative's position in Variant is its number on the wire, so reordering the
  // alternatives changes the format. Cancelled{true} goes out as 2, then true.
  w.write_variant(static_cast<uint32_t>(v.index()));
  if (const auto* list = std::get_if<0>(&v)) {
    w.write_length(list->size());
    // The qualification is needed: inside this member, a plain encode would name the member itself
    // and hide the free function.
    for (const TransferStatus& s : *list) zev::encode(w, s);
  } else if (const auto* one = std::get_if<1>(&v)) {
    w.write_option_tag(one->has_value());
    if (*one) zev::encode(w, **one);
  } else if (const auto* c = std::get_if<2>(&v)) {
    w.write_bool(c->existed);
  } else {
    // Relies on there being four alternatives; a fifth without its own branch would make std::get
    // throw here.
    const auto& e = std::get<3>(v);
    w.write_variant(static_cast<uint32_t>(e.kind));
    if (e.kind == BlobTransfersError::Kind::DecodeFailed) w.write_string(e.text);
  }
  return out;
}

Result<BlobTransfersResponse, CodecError> BlobTransfersResponse::decode(ByteSpan body) {
  CompactReader r(body);
  ZEV_TRY_ASSIGN(uint32_t variant, r.read_variant("variant"));
  switch (variant) {
    case 0: {
      ZEV_TRY_ASSIGN(size_t n, r.read_length("transfers"));
      std::vector<TransferStatus> list;
      // The cap limits only the up-front allocation. A longer list still decodes, growing as
      // statuses arrive, and an inflated count ends at the first status that fails to decode.
      list.reserve(std::min(n, kListReserveMax));
      for (size_t i = 0; i < n; ++i) {
        TransferStatus s;
        ZEV_TRY(zev::decode(r, s));
        list.push_back(s);
      }
      return BlobTransfersResponse{std::move(list)};
    }
    case 1: {
      ZEV_TRY_ASSIGN(bool present, r.read_option_tag("transfer"));
      // No such transfer is a successful answer, an empty optional, and not an Error.
      if (!present) return BlobTransfersResponse{std::optional<TransferStatus>()};
      TransferStatus s;
      ZEV_TRY(zev::decode(r, s));
      return BlobTransfersResponse{std::optional<TransferStatus>(s)};
    }
    case 2: {
      ZEV_TRY_ASSIGN(bool existed, r.read_bool("existed"));
      return BlobTransfersResponse{Cancelled{existed}};
    }
    case 3: {
      BlobTransfersError e;
      ZEV_TRY(r.get_enum(e.kind, 3, "error"));
      // Must mirror encode, which writes a text for this kind alone.
      if (e.kind == BlobTransfersError::Kind::DecodeFailed) {
        ZEV_TRY_ASSIGN(e.text, r.read_string("text"));
      }
      return BlobTransfersResponse{std::move(e)};
    }
    default:
      // An unknown variant is refused, and blob_transfers_call reports it as a codec error.
      return err(CompactReader::error(CodecErrorKind::Deserialize, "variant"));
  }
}

std::string BlobTransfersResponse::debug() const {
  if (const auto* list = std::get_if<0>(&v)) {
    std::string out = "Transfers([";
    // The separator goes before every entry but the first: two entries give "Transfers([a, b])",
    // none gives "Transfers([])".
    for (size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + (*list)[i].debug();
    return out + "])";
  }
  if (const auto* one = std::get_if<1>(&v)) {
    return *one ? "Transfer(Some(" + (*one)->debug() + "))" : std::string("Transfer(None)");
  }
  if (const auto* c = std::get_if<2>(&v)) {
    return std::string("Cancelled { existed: ") + (c->existed ? "true" : "false") + " }";
  }
  return "Error(" + std::get<3>(v).debug() + ")";
}

std::string TransferClientError::message() const {
  switch (kind_) {
    case Kind::Transport: return "transport: " + debug_escape(text_);
    case Kind::Codec: return "codec: " + debug_escape(text_);
    // Not escaped here, since BlobTransfersError::message already escapes its text and a second
    // pass would double the escapes.
    case Kind::Server: return "server: " + server_.message();
  }
  return {};
}

BlobTransfersResponse answer_blob_transfers(BlobTransferEngine* engine, bool caller_is_admin, ByteSpan body) {
  using K = BlobTransfersError::Kind;
  // Checked first, so a refused caller learns neither whether an engine is installed nor whether
  // its body decodes.
  if (!caller_is_admin) return {BlobTransfersError{K::Unauthorized, {}}};
  if (!engine) return {BlobTransfersError{K::EngineNotInstalled, {}}};
  auto request = TransferRpcRequest::decode(body);
  if (!request.ok()) return {BlobTransfersError{K::DecodeFailed, request.error().message()}};
  switch (request->kind) {
    case TransferRpcRequest::Kind::List: return {engine->awaited().list()};
    case TransferRpcRequest::Kind::Get: return {engine->awaited().get(request->stream_id)};
    case TransferRpcRequest::Kind::Cancel:
      // The result of fail becomes existed, so cancelling an id that is not awaited is still
      // answered with Cancelled, not with an Error.
      return {BlobTransfersResponse::Cancelled{engine->awaited().fail(request->stream_id, BlobError::cancelled())}};
  }
  // Not reached for a decoded request, whose kind is one of the three above.
  return {BlobTransfersError{K::DecodeFailed, "variant"}};
}

}  // namespace zev

// "blob.transfers": a node's own in-flight fetches, listed, looked up and
// cancelled over RPC. The request and reply codecs, the server's answer to
// one request body, and the texts a client shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <memory>

#include "core/identity/entity.h"
#include "core/redaduduv/awaited_transfers.h"
#include "core/rpc/rpc_handler.h"
#include "core/rpc/serve_rpc.h"
#include "platform/clock.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

class BlobTransferEngine;
class ZoriNode;

inline constexpr std::string_view kBlobTransfersService = "blob.transfers";

// Compact encoding: variant (0 List, 1 Get, 2 Cancel), then for Get and
// Cancel the stream id as a u64 varint.
struct TransferRpcRequest {
  enum class Kind : uint8_t { List = 0, Get = 1, Cancel = 2 };
  Kind kind = Kind::List;
  uint64_t stream_id = 0;  // Get, Cancel

  Bytes encode() const;
  static Result<TransferRpcRequest, CodecError> decode(ByteSpan body);
  friend bool operator==(const TransferRpcRequest&, const TransferRpcRequest&) = default;
};

// Why the service could not answer; variant index, then DecodeFailed's text.
struct BlobTransfersError {
  enum class Kind : uint8_t { DecodeFailed = 0, EngineNotInstalled = 1, Unauthorized = 2 };
  Kind kind = Kind::DecodeFailed;
  std::string text;  // DecodeFailed

  // "request decode failed: {}", "blob-transfer engine not installed on
  // target", "caller is not authorized to administer this node's transfers".
  std::string message() const;
  // DecodeFailed("..."), EngineNotInstalled, Unauthorized.
  std::string debug() const;
  friend bool operator==(const BlobTransfersError&, const BlobTransfersError&) = default;
};

// Compact encoding: variant 0 Transfers (count, statuses), 1 Transfer
// (option of a status), 2 Cancelled (bool existed), 3 Error.
struct BlobTransfersResponse {
  struct Cancelled {
    bool existed = false;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  using Variant = std::variant<std::vector<TransferStatus>, std::optional<TransferStatus>, Cancelled,
                               BlobTransfersError>;
  Variant v;

  Bytes encode() const;
  // A List's reservation is bounded whatever count it announces.
  static Result<BlobTransfersResponse, CodecError> decode(ByteSpan body);
  // Transfers([...]), Transfer(None), Cancelled { existed: true },
  // Error(EngineNotInstalled).
  std::string debug() const;
  friend bool operator==(const BlobTransfersResponse&, const BlobTransfersResponse&) = default;
};

// A client's failure: "transport: {}", "codec: {}", "server: {}".
class TransferClientError {
 public:
  enum class Kind : uint8_t { Transport, Codec, Server };
  static TransferClientError transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static TransferClientError codec(std::string text) { return {Kind::Codec, std::move(text), {}}; }
  static TransferClientError server(BlobTransfersError e) { return {Kind::Server, {}, std::move(e)}; }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  TransferClientError(Kind k, std::string text, BlobTransfersError server)
      : kind_(k), text_(std::move(text)), server_(std::move(server)) {}
  Kind kind_;
  std::string text_;
  BlobTransfersError server_;
};

// The service's answer to one request body: refused unless the caller is
// an admin, EngineNotInstalled without an engine, else listed from the
// engine's awaited table; Cancel ends the fetch with Cancelled.
BlobTransfersResponse answer_blob_transfers(BlobTransferEngine* engine, bool caller_is_admin, ByteSpan body);

// The service's handler: a caller is an admin when the entity this node
// pinned for the delivering peer owns the call's origin and is in `admins`.
// Every answer is status 0 carrying an encoded BlobTransfersResponse.
std::shared_ptr<RpcHandler> blob_transfers_handler(std::weak_ptr<ZoriNode> node, std::vector<EntityId> admins);

// Registers "blob.transfers" on the node, apart from serve_blob_transfer.
// Blocks like serve_rpc: call it on the blocking pool.
Result<ServeHandle, ServeError> serve_blob_transfers(const std::shared_ptr<ZoriNode>& node,
                                                     std::vector<EntityId> admins = {});

// One call of the service on `target`, decoded; an Error reply is a
// response, not a failure.
asio::awaitable<Result<BlobTransfersResponse, TransferClientError>> blob_transfers_call(
    std::shared_ptr<ZoriNode> node, NodeId target, TransferRpcRequest request, Duration budget);

}  // namespace zev

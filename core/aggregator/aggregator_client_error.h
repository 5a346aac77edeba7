// The failure of an aggregator RPC call, for both "fold.query" and
// "aggregator.registry": the call itself, the reply's bytes, or the
// service's own error.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/aggregator/fold_query.h"
#include "core/aggregator/registry_protocol.h"
#include "core/rpc/rpc_call_error.h"

namespace zev {

struct AggregatorClientError {
  enum class Kind : uint8_t { Transport, Codec, Server };
  using ServerError = std::variant<FoldQueryError, AggregatorRegistryError>;

  Kind kind = Kind::Codec;
  RpcCallError transport;
  std::string codec;
  ServerError server;

  static AggregatorClientError of_transport(RpcCallError e);
  static AggregatorClientError of_codec(std::string text);
  static AggregatorClientError of_server(ServerError e);

  // "transport: ...", "codec: ...", "server: UnknownKind { kind: 7 }",
  // "server: UnknownTemplate(\"t\")".
  std::string message() const;
};

}  // namespace zev

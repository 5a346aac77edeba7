/*
 * Builds the three kinds of call failure and renders them as text. Each factory sets the tag and
 * the one member that goes with it and leaves the others at their defaults, so message() must read
 * only the member the tag names.
 */
#include "core/aggregator/aggregator_client_error.h"

namespace zev {

AggregatorClientError AggregatorClientError::of_transport(RpcCallError e) {
  AggregatorClientError out;
  out.kind = Kind::Transport;
  out.transport = std::move(e);
  return out;
}

AggregatorClientError AggregatorClientError::of_codec(std::string text) {
  AggregatorClientError out;
  out.kind = Kind::Codec;
  out.codec = std::move(text);
  return out;
}

AggregatorClientError AggregatorClientError::of_server(ServerError e) {
  AggregatorClientError out;
  out.kind = Kind::Server;
  out.server = std::move(e);
  return out;
}

std::string AggregatorClientError::message() const {
  switch (kind) {
    case Kind::Transport:
      return "transport: " + transport.message();
    case Kind::Server:
      // One generic lambda serves both services' errors.
      return "server: " + std::visit([](const auto& e) { return e.debug(); }, server);
    case Kind::Codec:
      break;
  }
  return "codec: " + codec;
}

}  // namespace zev

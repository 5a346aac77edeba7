// The one way a service builds a plain reply: a status and a copy of the
// body, no headers.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/rpc/rpc_codec.h"
#include "platform/bytes.h"

namespace zev {

inline RpcResponse rpc_reply(uint16_t status, ByteSpan body) {
  RpcResponse r;
  r.status = status;
  r.body = SharedBytes::copy_of(body);
  return r;
}

inline RpcResponse rpc_reply(uint16_t status, std::string_view text) {
  return rpc_reply(status, as_bytes(text));
}

}  // namespace zev

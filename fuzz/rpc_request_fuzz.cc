// RPC events from a peer: the input is one channel-data event. Its header
// is read as the folds read it, and a REQUEST body decodes or is refused with
// a named field; what decodes re-encodes to the bytes it came from, and a
// REQUEST_GRANT is read only when well formed.
#include <cstdlib>

#include "core/rpc/rpc_event.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SharedBytes event = SharedBytes::copy_of(ByteSpan(data, size));
  const auto meta = read_rpc_event_meta(event);
  if (!meta) return 0;
  if (const auto grant = read_rpc_request_grant(event)) {
    if (size != kRpcRequestGrantSize || meta->dispatch != 0x16) std::abort();
  }
  if (size < kRpcEventHeaderSize) return 0;
  const SharedBytes body = event.slice(kRpcEventHeaderSize, size - kRpcEventHeaderSize);
  const auto req = RpcRequest::decode(body);
  if (!req.ok()) {
    if (req.error().message().empty()) std::abort();
    return 0;
  }
  const RpcRequest& r = req.value();
  if (r.service.empty() || r.service.size() > kRpcMaxServiceLen) std::abort();
  if (r.headers.size() > kRpcMaxHeaders || r.body.size() > kRpcMaxBodyLen) std::abort();
  Bytes again;
  if (!r.encode(again).ok() || again.size() != r.encoded_size() || again.size() > body.size()) {
    std::abort();
  }
  if (!std::equal(again.begin(), again.end(), body.data())) std::abort();
  return 0;
}

// The blob.transfers request and reply decoders on any bytes: the first
// byte picks which. A decoded value encodes back to what decodes equal, and
// a reply's list reserves a bounded amount whatever count it announces.
#include <cstdlib>

#include "core/redaduduv/blob_transfers_service.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto req = TransferRpcRequest::decode(in);
    if (req.ok() && TransferRpcRequest::decode(req->encode()).value() != *req) std::abort();
    return 0;
  }
  auto reply = BlobTransfersResponse::decode(in);
  if (!reply.ok()) return 0;
  if (BlobTransfersResponse::decode(reply->encode()).value() != *reply) std::abort();
  (void)reply->debug();
  return 0;
}

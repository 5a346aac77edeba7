// The blob transfer decoders and the reply reader on any bytes. The first
// byte picks the request, the header, or the reader; the reader's input is
// a run of packets (sequence byte, session bit in its top bit, length byte,
// event bytes), fed to one awaited transfer. Whatever arrives, the reader
// keeps at most the announced length and ends the transfer at most once.
#include <cstdlib>
#include <vector>

#include "core/redaduduv/awaited_transfers.h"
#include "core/redaduduv/transfer_frames.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto req = BlobTransferRequest::decode(in);
      if (req.ok() && BlobTransferRequest::decode(req->encode()).value() != *req) std::abort();
      return 0;
    }
    case 1: {
      auto h = TransferHeader::decode(in);
      if (h.ok() && TransferHeader::decode(h->encode()).value() != *h) std::abort();
      return 0;
    }
    default:
      break;
  }
  constexpr uint64_t kStream = kTransferStreamBit | 1;
  AwaitedTransfers table;
  auto ch = oneshot<TransferOutcome>();
  table.register_transfer(kStream, 7, 1, ByteArray<32>{}, std::move(ch.sender));
  size_t at = 0;
  while (at + 2 <= in.size()) {
    const uint64_t seq = in[at] & 0x7F;
    const uint64_t session = (in[at] >> 7) + 1;
    const size_t n = std::min<size_t>(in[at + 1], in.size() - at - 2);
    const ByteSpan event = in.subspan(at + 2, n);
    at += 2 + n;
    (void)table.on_packet(kStream, session, seq, std::span<const ByteSpan>(&event, 1));
    if (auto st = table.get(kStream)) {
      if (st->total_bytes && st->bytes_received > *st->total_bytes) std::abort();
      if (st->total_bytes && *st->total_bytes > kTransferMaxLen) std::abort();
    }
  }
  auto out = ch.receiver.try_recv();
  if (out.ok() && table.contains(kStream)) std::abort();
  return 0;
}

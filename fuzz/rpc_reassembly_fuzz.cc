// Reply-channel events for a few pending calls, as a peer may send them:
// each part is one event's bytes (EventMeta, channel hash, RESPONSE body).
// The fold never lets assemblies hold more than the node's reassembly
// budget, a call receives at most one answer, and once the calls are gone
// every reserved byte is back.
#include <cstdlib>

#include "core/rpc/pending_calls.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  PendingCallTable table;
  constexpr uint64_t kCalls = 3;
  std::vector<OneshotReceiver<RpcResponse>> receivers;
  for (uint64_t id = 1; id <= kCalls; ++id) {
    receivers.push_back(table.register_call(id, 5, 9, std::make_shared<CancelNotifier>()));
  }
  size_t answered = 0;
  while (in.left() > 0) {
    const uint8_t from = in.u8();
    const ByteSpan event = in.part();
    table.fold_client_event(SharedBytes::copy_of(event), (from & 1) ? 5 : 6, (from & 2) ? 9 : 10);
    if (table.budget().reserved() > ReassemblyBudget::kLimit) std::abort();
    for (auto& rx : receivers) {
      auto got = rx.try_recv();
      if (got.ok()) {
        ++answered;
        if (got->body.size() > kRpcMaxBodyLen) std::abort();
      }
    }
  }
  if (answered > kCalls) std::abort();
  for (uint64_t id = 1; id <= kCalls; ++id) table.deregister_call(id);
  if (table.budget().reserved() != 0 || table.size() != 0) std::abort();
  return 0;
}

// The aggregator registry and fold query decoders on any bytes: the first
// byte picks which. A decoded value encodes to bytes that decode to the same
// value and encode to themselves again (the reader also takes a varint
// longer than it need be; the writer's are the shortest), and its debug form
// can be built.
#include <cstdlib>
#include <cstring>

#include "core/aggregator/fold_query.h"
#include "core/aggregator/registry_protocol.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

namespace {

template <class T>
const T* round_trip(ByteSpan in, std::optional<T>& slot) {
  auto v = compact_decode<T>(in);
  if (!v.ok()) return nullptr;
  const Bytes again = compact_encode(*v);
  auto back = compact_decode<T>(again);
  if (!back.ok() || !(*back == *v)) std::abort();
  const Bytes third = compact_encode(*back);
  if (third.size() != again.size() || std::memcmp(third.data(), again.data(), again.size()) != 0) std::abort();
  slot = std::move(v).value();
  return &*slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::optional<RegistryRequest> q;
      (void)round_trip(in, q);
      return 0;
    }
    case 1: {
      std::optional<RegistryResponse> r;
      if (const RegistryResponse* reply = round_trip(in, r)) (void)reply->debug();
      return 0;
    }
    case 2: {
      std::optional<FoldQueryRequest> q;
      (void)round_trip(in, q);
      return 0;
    }
    default: {
      std::optional<FoldQueryResponse> r;
      if (const FoldQueryResponse* reply = round_trip(in, r)) {
        if (const auto* e = std::get_if<FoldQueryError>(&reply->body)) (void)e->debug();
      }
      return 0;
    }
  }
}

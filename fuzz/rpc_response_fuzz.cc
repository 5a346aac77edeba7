// RPC responses from a server: the input is a RESPONSE body. It decodes or
// is refused with a named field; what decodes re-encodes to the bytes it came
// from, a fragment header value is read only at 6 bytes, and cutting the
// response into fragments and joining the pieces gives its encoding back.
#include <cstdlib>

#include "core/rpc/response_fragments.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SharedBytes input = SharedBytes::copy_of(ByteSpan(data, size));
  const auto resp = RpcResponse::decode(input);
  if (!resp.ok()) {
    if (resp.error().message().empty()) std::abort();
    return 0;
  }
  const RpcResponse& r = resp.value();
  if (r.headers.size() > kRpcMaxHeaders || r.body.size() > kRpcMaxBodyLen) std::abort();
  Bytes whole;
  if (!r.encode(whole).ok() || whole.size() != r.encoded_size() || whole.size() > size) std::abort();
  if (!std::equal(whole.begin(), whole.end(), data)) std::abort();
  bool reserved = false;
  for (const auto& h : r.headers) {
    if (!is_fragment_header(h)) continue;
    reserved = true;
    if (FragmentHeaderValue::decode(h.value).has_value() != (h.value.size() == 6)) std::abort();
  }
  const auto pieces = fragment_rpc_response(r);
  if (reserved || whole.size() > kMaxFragmentedEncoding) {
    if (pieces.size() != 1 || pieces[0].status != 6) std::abort();
    return 0;
  }
  if (whole.size() <= kMaxWholeEncoding) {
    if (pieces.size() != 1 || pieces[0].body.size() != r.body.size()) std::abort();
    return 0;
  }
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto v = FragmentHeaderValue::decode(pieces[i].headers.at(0).value);
    if (!v || v->index != i || v->total != whole.size()) std::abort();
    const ByteSpan b = pieces[i].body.span();
    joined.insert(joined.end(), b.begin(), b.end());
  }
  if (joined != whole) std::abort();
  return 0;
}

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>
#include <string>

#include "platform/le_codec.h"

namespace zev {

Bytes FragmentHeaderValue::encode() const {
  Bytes out(6);
  le::store32(out.data(), total);
  le::store16(out.data() + 4, index);
  return out;
}

std::optional<FragmentHeaderValue> FragmentHeaderValue::decode(ByteSpan value) {
  if (value.size() != 6) return std::nullopt;
  return FragmentHeaderValue{le::load32(value.data()), le::load16(value.data() + 4)};
}

bool is_fragment_header(const RpcHeader& h) { return h.name == kFragmentHeaderName; }

RpcResponse large_response_error(std::string_view reason, uint16_t status) {
  const std::string text = "large RPC response: " + std::string(reason) +
                           "; handler may have completed; do not automatically retry";
  return rpc_reply(status, text);
}

std::vector<RpcResponse> fragment_rpc_response(RpcResponse response) {
  std::vector<RpcResponse> out;
  if (std::any_of(response.headers.begin(), response.headers.end(), is_fragment_header)) {
    out.push_back(large_response_error("reserved fragment header in handler response"));
    return out;
  }
  const size_t e = response.encoded_size();
  if (e > kMaxFragmentedEncoding) {
    out.push_back(large_response_error("encoded response exceeds 1048576-byte limit"));
    return out;
  }
  if (auto fit = check_headers_fit(response.headers); !fit.ok()) {
    out.push_back(large_response_error(fit.error().message()));
    return out;
  }
  if (e <= kMaxWholeEncoding) {
    out.push_back(std::move(response));
    return out;
  }
  Bytes whole;
  whole.reserve(e);
  (void)response.encode(whole);  // fits: checked above
  const SharedBytes shared = SharedBytes::copy_of(whole);
  const size_t n = (e + kFragmentPieceSize - 1) / kFragmentPieceSize;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * kFragmentPieceSize;
    RpcResponse piece;
    piece.headers.push_back(RpcHeader{
        std::string(kFragmentHeaderName),
        FragmentHeaderValue{static_cast<uint32_t>(e), static_cast<uint16_t>(i)}.encode()});
    piece.body = shared.slice(off, std::min(kFragmentPieceSize, e - off));
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace zev

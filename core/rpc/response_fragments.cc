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

void encode_response_head(const RpcResponse& response, Bytes& out) {
  const RpcResponse shell{response.status, response.headers, {}};
  (void)shell.encode(out);
  le::store32(out.data() + out.size() - 4, static_cast<uint32_t>(response.body.size()));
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
  // Only the pieces that hold part of the head are copied; the rest are
  // slices of the body itself.
  Bytes head;
  encode_response_head(response, head);
  const size_t h = head.size();
  const SharedBytes& body = response.body;
  const size_t n = (e + kFragmentPieceSize - 1) / kFragmentPieceSize;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * kFragmentPieceSize;
    const size_t len = std::min(kFragmentPieceSize, e - off);
    RpcResponse piece;
    piece.headers.push_back(RpcHeader{
        std::string(kFragmentHeaderName),
        FragmentHeaderValue{static_cast<uint32_t>(e), static_cast<uint16_t>(i)}.encode()});
    if (off >= h) {
      piece.body = body.slice(off - h, len);
    } else {
      Bytes joined(head.begin() + static_cast<std::ptrdiff_t>(off),
                   head.begin() + static_cast<std::ptrdiff_t>(std::min(h, off + len)));
      const size_t from_body = len - joined.size();
      joined.insert(joined.end(), body.data(), body.data() + from_body);
      piece.body = SharedBytes::copy_of(joined);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace zev

// Responses too large for one event travel as fragments: status-0 responses
// whose one header says which piece of how large a whole they are, and whose
// body is that piece of the whole response's encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/rpc/rpc_codec.h"

namespace zev {

inline constexpr std::string_view kFragmentHeaderName = "zrpc-response-fragment-v1";
inline constexpr size_t kFragmentPieceSize = 4096;
// Largest whole encoding that is cut: 256 pieces.
inline constexpr size_t kMaxFragmentedEncoding = 1'048'576;
// Largest encoding sent whole: its event (32 bytes of head with the
// inserted hash) fits the single-event budget.
inline constexpr size_t kMaxWholeEncoding = 8072;

// offset size field (little-endian), the value of the fragment header
//      0    4 total: length of the whole response's encoding
//      4    2 index: this piece's number, from 0
struct FragmentHeaderValue {
  uint32_t total = 0;
  uint16_t index = 0;

  Bytes encode() const;
  // Exactly 6 bytes, else nothing.
  static std::optional<FragmentHeaderValue> decode(ByteSpan value);
  friend bool operator==(const FragmentHeaderValue&, const FragmentHeaderValue&) = default;
};

// A header named exactly (byte for byte, case-sensitive) as the fragment
// header.
bool is_fragment_header(const RpcHeader& h);

// "large RPC response: {reason}; handler may have completed; do not
// automatically retry" as a response with `status` (6, or 4 for capacity)
// and no headers.
RpcResponse large_response_error(std::string_view reason, uint16_t status = 6);

// The response's encoding up to its body (status, headers, the body's
// length), appended to `out`; the body's bytes follow it on the wire.
// The headers must fit (check_headers_fit).
void encode_response_head(const RpcResponse& response, Bytes& out);

// How a served response leaves: itself when its encoding fits one event; its
// fragments in index order when it is 8073 to 1,048,576 bytes; otherwise one
// status-6 replacement. A handler response carrying the fragment header is
// replaced too, whatever its size, and so is one whose lengths no prefix can
// carry. Fragments share the response's body where they lie inside it.
std::vector<RpcResponse> fragment_rpc_response(RpcResponse response);

}  // namespace zev

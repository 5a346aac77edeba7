// Responses too large for one event travel as fragments: status-0 responses
// whose one header says which piece of how large a whole they are, and whose
// body is that piece of the whole response's encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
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

// offset size field (little-endian): a fragment's encoding up to its piece
//      0    2 status 0
//      2    1 header count 1
//      3    1 name length 25
//      4   25 kFragmentHeaderName
//     29    2 value length 6
//     31    6 FragmentHeaderValue
//     37    4 piece length L
//     41    L piece
inline constexpr size_t kFragmentHeadSize = 41;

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

// A response cut into its fragments without building them: each fragment's
// encoding is written straight where it goes.
class ResponseCut {
 public:
  size_t count() const { return count_; }
  // Of fragment i's encoding: kFragmentHeadSize, then its piece.
  size_t encoded_size(size_t i) const { return kFragmentHeadSize + piece_size(i); }
  // Writes fragment i's encoding, encoded_size(i) bytes.
  void encode(size_t i, uint8_t* out) const;
  // Fragment i as a record; a piece inside the body is a slice of it.
  RpcResponse piece(size_t i) const;

 private:
  friend std::variant<ResponseCut, RpcResponse> cut_rpc_response(RpcResponse response);
  explicit ResponseCut(RpcResponse response);
  size_t piece_size(size_t i) const;

  RpcResponse response_;
  Bytes head_;  // encode_response_head of the response
  size_t total_ = 0;
  size_t count_ = 0;
};

// How a served response leaves: its fragments when its encoding is 8073 to
// 1,048,576 bytes, else the one response sent instead (see
// fragment_rpc_response).
std::variant<ResponseCut, RpcResponse> cut_rpc_response(RpcResponse response);

// A received fragment read in place: what its header says and its piece.
struct FragmentView {
  FragmentHeaderValue value;
  ByteSpan piece;
};
// The fragment `encoding` is when it has exactly the layout a sender writes
// (the piece may be of any length); anything else, fragment or not, is
// nothing and takes the full decode.
std::optional<FragmentView> read_fragment(ByteSpan encoding);

// How a served response leaves: itself when its encoding fits one event; its
// fragments in index order when it is 8073 to 1,048,576 bytes; otherwise one
// status-6 replacement. A handler response carrying the fragment header is
// replaced too, whatever its size, and so is one whose lengths no prefix can
// carry. Fragments share the response's body where they lie inside it.
std::vector<RpcResponse> fragment_rpc_response(RpcResponse response);

}  // namespace zev

/*
 * Decides whether a response leaves whole, in pieces or as an error, and reads a single piece
 * back. cut_rpc_response makes that choice and is the way to a ResponseCut, which treats the
 * encoded head followed by the response body as one run of bytes and splits it every
 * kFragmentPieceSize bytes. A piece can then be written straight into a buffer with encode or
 * built as a record with piece. fragment_rpc_response builds the records for a whole response in
 * one go.
 */
#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>
#include <cstring>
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
  // The same status and headers with an empty body, so the encoding ends in a four-byte body
  // length of zero.
  const RpcResponse shell{response.status, response.headers, {}};
  (void)shell.encode(out);
  // Puts the real body length over that zero. The position is counted from the end because `out`
  // may already hold other bytes.
  le::store32(out.data() + out.size() - 4, static_cast<uint32_t>(response.body.size()));
}

// response_ is declared first, so total_ is measured on the member after the move. The count
// rounds up: 8073 bytes give 2 pieces, 1,048,576 give exactly 256, so an index fits its 16-bit
// field.
ResponseCut::ResponseCut(RpcResponse response)
    : response_(std::move(response)),
      total_(response_.encoded_size()),
      count_((total_ + kFragmentPieceSize - 1) / kFragmentPieceSize) {
  encode_response_head(response_, head_);
}

// Precondition: i is below count_, since past the end the unsigned subtraction can wrap. A total
// of 8073 gives 4096 for piece 0 and 3977 for piece 1.
size_t ResponseCut::piece_size(size_t i) const {
  return std::min(kFragmentPieceSize, total_ - i * kFragmentPieceSize);
}

void ResponseCut::encode(size_t i, uint8_t* out) const {
  const size_t off = i * kFragmentPieceSize;
  const size_t len = piece_size(i);
  le::store16(out, 0);
  out[2] = 1;
  out[3] = static_cast<uint8_t>(kFragmentHeaderName.size());
  std::memcpy(out + 4, kFragmentHeaderName.data(), kFragmentHeaderName.size());
  le::store16(out + 29, 6);
  le::store32(out + 31, static_cast<uint32_t>(total_));
  le::store16(out + 35, static_cast<uint16_t>(i));
  le::store32(out + 37, static_cast<uint32_t>(len));
  out += kFragmentHeadSize;
  // With a 100-byte head, piece 0 takes those 100 bytes and 3996 of the body; piece 1 starts at
  // 4096, takes nothing from the head and reads the body from 3996.
  const size_t h = head_.size();
  const size_t from_head = off < h ? std::min(h - off, len) : 0;
  if (from_head > 0) std::memcpy(out, head_.data() + off, from_head);
  // Wraps when the piece ends inside the head, but then len equals from_head and the value is not
  // used.
  const size_t body_off = off + from_head - h;
  if (len > from_head) std::memcpy(out + from_head, response_.body.data() + body_off, len - from_head);
}

RpcResponse ResponseCut::piece(size_t i) const {
  const size_t off = i * kFragmentPieceSize;
  const size_t len = piece_size(i);
  RpcResponse piece;
  piece.headers.push_back(RpcHeader{
      std::string(kFragmentHeaderName),
      FragmentHeaderValue{static_cast<uint32_t>(total_), static_cast<uint16_t>(i)}.encode()});
  // Only the pieces that hold part of the head are copied.
  if (off >= head_.size()) {
    piece.body = response_.body.slice(off - head_.size(), len);
  } else {
    // The piece touches the head, so it is assembled with encode, whose 41 leading bytes are then
    // cut off again.
    Bytes joined(encoded_size(i));
    encode(i, joined.data());
    piece.body = SharedBytes::copy_of(ByteSpan(joined).subspan(kFragmentHeadSize));
  }
  return piece;
}

std::variant<ResponseCut, RpcResponse> cut_rpc_response(RpcResponse response) {
  if (std::any_of(response.headers.begin(), response.headers.end(), is_fragment_header)) {
    return large_response_error("reserved fragment header in handler response");
  }
  const size_t e = response.encoded_size();
  if (e > kMaxFragmentedEncoding) {
    return large_response_error("encoded response exceeds 1048576-byte limit");
  }
  // Must come before ResponseCut is built: encode_response_head ignores the encoder's result and
  // relies on the headers fitting.
  if (auto fit = check_headers_fit(response.headers); !fit.ok()) {
    return large_response_error(fit.error().message());
  }
  if (e <= kMaxWholeEncoding) return response;
  return ResponseCut(std::move(response));
}

std::optional<FragmentView> read_fragment(ByteSpan encoding) {
  // Makes the fixed-offset reads below, up to byte 40, stay in bounds, and keeps the size
  // subtraction for `len` from wrapping.
  if (encoding.size() < kFragmentHeadSize) return std::nullopt;
  const uint8_t* p = encoding.data();
  if (le::load16(p) != 0 || p[2] != 1 || p[3] != kFragmentHeaderName.size() ||
      std::memcmp(p + 4, kFragmentHeaderName.data(), kFragmentHeaderName.size()) != 0 ||
      le::load16(p + 29) != 6) {
    return std::nullopt;
  }
  const uint32_t len = le::load32(p + 37);
  if (len > kRpcMaxBodyLen || len > encoding.size() - kFragmentHeadSize) return std::nullopt;
  return FragmentView{FragmentHeaderValue{le::load32(p + 31), le::load16(p + 35)},
                      encoding.subspan(kFragmentHeadSize, len)};
}

std::vector<RpcResponse> fragment_rpc_response(RpcResponse response) {
  auto way = cut_rpc_response(std::move(response));
  std::vector<RpcResponse> out;
  if (auto* one = std::get_if<RpcResponse>(&way)) {
    out.push_back(std::move(*one));
    return out;
  }
  const ResponseCut& cut = std::get<ResponseCut>(way);
  out.reserve(cut.count());
  for (size_t i = 0; i < cut.count(); ++i) out.push_back(cut.piece(i));
  return out;
}

}  // namespace zev

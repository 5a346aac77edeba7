/*
 * Turns RPC requests and responses into bytes and back. Encoders finish their refusal checks
 * before the first append, reserve the exact size, then write the fields in the order the decoders
 * read them. Decoders move one RpcCursor forward, test left() before taking bytes, and stop at the
 * first error. Header names and values are copied out, while the body is a slice of the input,
 * which is why decode takes SharedBytes and not a bare span.
 */
#include "core/rpc/rpc_codec.h"

#include <limits>
#include <string_view>

#include "platform/le_codec.h"
#include "platform/utf8.h"

namespace zev {

std::string RpcCodecError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated payload at " + field;
    case Kind::TooLong:
      return "length " + std::to_string(length) + " exceeds limit " + std::to_string(limit) +
             " for " + field;
    case Kind::NonUtf8:
      return "non-utf8 string in " + field;
  }
  return {};
}

namespace {

void put8(Bytes& out, uint8_t v) { out.push_back(v); }
void put16(Bytes& out, uint16_t v) {
  // Kept as an offset, not a pointer, because the resize may move the buffer.
  const size_t at = out.size();
  out.resize(at + 2);
  le::store16(out.data() + at, v);
}
void put32(Bytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  le::store32(out.data() + at, v);
}
void put64(Bytes& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  le::store64(out.data() + at, v);
}
void put_raw(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

// The caller must have checked left() >= n. Nothing is tested here, and a pos beyond the end would
// make left() wrap to a huge size_t.
const uint8_t* take(RpcCursor& cur, size_t n) {
  const uint8_t* p = cur.bytes.data() + cur.pos;
  cur.pos += n;
  return p;
}

std::string_view chars(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Narrows the count and lengths without looking at them, so check_headers_fit must have passed
// first: 256 headers would be written as count 0.
void put_headers(const std::vector<RpcHeader>& headers, Bytes& out) {
  put8(out, static_cast<uint8_t>(headers.size()));
  for (const auto& h : headers) {
    put8(out, static_cast<uint8_t>(h.name.size()));
    put_raw(out, as_bytes(h.name));
    put16(out, static_cast<uint16_t>(h.value.size()));
    put_raw(out, h.value);
  }
}

// The body length is refused before any body byte is looked at, so a lying
// length costs nothing.
Result<SharedBytes, RpcCodecError> decode_body(RpcCursor& cur, const SharedBytes& whole) {
  if (cur.left() < 4) return err(RpcCodecError::truncated("body length"));
  const uint32_t b = le::load32(take(cur, 4));
  // The limit is tested before availability, so a claimed 5,000,000 bytes is TooLong even when
  // only ten bytes follow.
  if (b > kRpcMaxBodyLen) return err(RpcCodecError::too_long(b, kRpcMaxBodyLen, "body"));
  if (cur.left() < b) return err(RpcCodecError::truncated("body bytes"));
  // The cursor must run over `whole` itself, as both decode functions arrange, because its
  // position is used here as an offset into that buffer.
  SharedBytes body = whole.slice(cur.pos, b);
  cur.pos += b;
  return body;
}

}  // namespace

Status<RpcCodecError> check_headers_fit(const std::vector<RpcHeader>& headers) {
  // These bounds are the largest values of the u8 and u16 prefixes, not the decoder's limits: 40
  // headers pass here, but decode_headers refuses them against 32.
  if (headers.size() > 255) return err(RpcCodecError::too_long(headers.size(), 255, "headers"));
  for (const auto& h : headers) {
    if (h.name.size() > 255) {
      return err(RpcCodecError::too_long(h.name.size(), 255, "header name"));
    }
    if (h.value.size() > 65535) {
      return err(RpcCodecError::too_long(h.value.size(), 65535, "header value"));
    }
  }
  return {};
}

size_t encoded_headers_size(const std::vector<RpcHeader>& headers) {
  // One count byte, then three length bytes per header. A single header with a 4-byte name and a
  // 10-byte value takes 1 + 3 + 4 + 10 = 18.
  size_t n = 1;
  for (const auto& h : headers) n += 3 + h.name.size() + h.value.size();
  return n;
}

Status<RpcCodecError> encode_headers(const std::vector<RpcHeader>& headers, Bytes& out) {
  ZEV_TRY(check_headers_fit(headers));
  put_headers(headers, out);
  return {};
}

Result<std::vector<RpcHeader>, RpcCodecError> decode_headers(RpcCursor& cur) {
  if (cur.left() < 1) return err(RpcCodecError::truncated("headers count"));
  const uint8_t h = *take(cur, 1);
  // Checked before the reserve, so a received count allocates room for at most 32 headers.
  if (h > kRpcMaxHeaders) return err(RpcCodecError::too_long(h, kRpcMaxHeaders, "headers"));
  std::vector<RpcHeader> out;
  out.reserve(h);
  for (uint8_t i = 0; i < h; ++i) {
    if (cur.left() < 1) return err(RpcCodecError::truncated("header name length"));
    const uint8_t m = *take(cur, 1);
    // An empty name is reported as Truncated, there being no kind of its own for it. A zero-length
    // value is accepted.
    if (m == 0) return err(RpcCodecError::truncated("empty header name"));
    if (m > kRpcMaxHeaderNameLen) {
      return err(RpcCodecError::too_long(m, kRpcMaxHeaderNameLen, "header name"));
    }
    if (cur.left() < m) return err(RpcCodecError::truncated("header name bytes"));
    // Only a view into the input; the copy is made when the header is pushed, after its value has
    // been checked too.
    const std::string_view name = chars(take(cur, m), m);
    if (!is_utf8(name)) return err(RpcCodecError::non_utf8("header name"));
    if (cur.left() < 2) return err(RpcCodecError::truncated("header value length"));
    const uint16_t v = le::load16(take(cur, 2));
    if (v > kRpcMaxHeaderValueLen) {
      return err(RpcCodecError::too_long(v, kRpcMaxHeaderValueLen, "header value"));
    }
    if (cur.left() < v) return err(RpcCodecError::truncated("header value bytes"));
    const uint8_t* value = take(cur, v);
    out.push_back(RpcHeader{std::string(name), Bytes(value, value + v)});
  }
  return out;
}

size_t RpcRequest::encoded_size() const {
  // Must follow encode field by field, since buffers are reserved from it. Service "echo", no
  // headers and a 5-byte body take 1 + 4 + 8 + 2 + 1 + 4 + 5 = 25 bytes.
  return 1 + service.size() + 8 + 2 + encoded_headers_size(headers) + 4 + body.size();
}

Status<RpcCodecError> RpcRequest::encode(Bytes& out) const {
  if (service.size() > kRpcMaxServiceLen) {
    return err(RpcCodecError::too_long(service.size(), kRpcMaxServiceLen, "service"));
  }
  // The last check that can refuse, placed before the first put so that a refusal leaves `out` as
  // it was, including an event header already in it.
  ZEV_TRY(check_headers_fit(headers));
  out.reserve(out.size() + encoded_size());
  put8(out, static_cast<uint8_t>(service.size()));
  put_raw(out, as_bytes(service));
  put64(out, deadline_ns);
  put16(out, flags);
  put_headers(headers, out);
  put32(out, static_cast<uint32_t>(body.size()));
  put_raw(out, body.span());
  return {};
}

Result<RpcRequest, RpcCodecError> RpcRequest::decode(const SharedBytes& bytes) {
  RpcCursor cur{bytes.span()};
  if (cur.left() < 1) return err(RpcCodecError::truncated("service length"));
  const uint8_t n = *take(cur, 1);
  // Zero is the only length to refuse: a u8 cannot exceed kRpcMaxServiceLen, which is 255.
  if (n == 0) return err(RpcCodecError::truncated("empty service name"));
  if (cur.left() < n) return err(RpcCodecError::truncated("service bytes"));
  const std::string_view service = chars(take(cur, n), n);
  if (!is_utf8(service)) return err(RpcCodecError::non_utf8("service"));
  RpcRequest r;
  r.service = std::string(service);
  if (cur.left() < 8) return err(RpcCodecError::truncated("deadline_ns"));
  r.deadline_ns = le::load64(take(cur, 8));
  if (cur.left() < 2) return err(RpcCodecError::truncated("flags"));
  r.flags = le::load16(take(cur, 2));
  // Both helpers advance the same cursor, so headers must be decoded before the body; the body's
  // offset is known only once they are consumed.
  ZEV_TRY_ASSIGN(r.headers, decode_headers(cur));
  ZEV_TRY_ASSIGN(r.body, decode_body(cur, bytes));
  return r;
}

size_t RpcResponse::encoded_size() const {
  // With no headers and an empty body this is 2 + 1 + 4 = 7, the shortest response that decodes.
  return 2 + encoded_headers_size(headers) + 4 + body.size();
}

Status<RpcCodecError> RpcResponse::encode(Bytes& out) const {
  ZEV_TRY(check_headers_fit(headers));
  out.reserve(out.size() + encoded_size());
  put16(out, status);
  put_headers(headers, out);
  put32(out, static_cast<uint32_t>(body.size()));
  put_raw(out, body.span());
  return {};
}

Result<RpcResponse, RpcCodecError> RpcResponse::decode(const SharedBytes& bytes) {
  RpcCursor cur{bytes.span()};
  if (cur.left() < 2) return err(RpcCodecError::truncated("status"));
  RpcResponse r;
  r.status = le::load16(take(cur, 2));
  ZEV_TRY_ASSIGN(r.headers, decode_headers(cur));
  ZEV_TRY_ASSIGN(r.body, decode_body(cur, bytes));
  return r;
}

}  // namespace zev

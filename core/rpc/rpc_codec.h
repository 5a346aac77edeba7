// The two records mesh RPC exchanges, RpcRequest and RpcResponse: fixed-width
// little-endian fields with u8, u16 and u32 length prefixes. Decoders bound
// every read and name the field where the input broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

inline constexpr size_t kRpcMaxServiceLen = 255;
inline constexpr size_t kRpcMaxHeaders = 32;
inline constexpr size_t kRpcMaxHeaderNameLen = 64;
inline constexpr size_t kRpcMaxHeaderValueLen = 4096;
inline constexpr size_t kRpcMaxBodyLen = 4'194'304;

// Request flags. The server ignores the other bits.
inline constexpr uint16_t kRpcFlagTraceContext = 0x04;  // "traceparent", "tracestate"
inline constexpr uint16_t kRpcFlagFragments = 0x40;     // the caller reassembles
// Carries a caller's org admission proof; only an org-protected
// registration reads it, and no handler sees it.
inline constexpr std::string_view kOrgAdmissionHeader = "zez-org-admission";

struct RpcCodecError {
  enum class Kind : uint8_t { Truncated, TooLong, NonUtf8 };

  Kind kind = Kind::Truncated;
  std::string field;
  uint64_t length = 0;  // TooLong
  uint64_t limit = 0;   // TooLong

  static RpcCodecError truncated(std::string f) { return {Kind::Truncated, std::move(f)}; }
  static RpcCodecError too_long(uint64_t len, uint64_t lim, std::string f) {
    return {Kind::TooLong, std::move(f), len, lim};
  }
  static RpcCodecError non_utf8(std::string f) { return {Kind::NonUtf8, std::move(f)}; }

  // "truncated payload at {}", "length {} exceeds limit {} for {}",
  // "non-utf8 string in {}"
  std::string message() const;
  friend bool operator==(const RpcCodecError&, const RpcCodecError&) = default;
};

// Names are compared byte for byte; values need not be text; duplicates are
// kept in order.
struct RpcHeader {
  std::string name;
  Bytes value;

  friend bool operator==(const RpcHeader&, const RpcHeader&) = default;
};

// A decoding position over received bytes.
struct RpcCursor {
  ByteSpan bytes;
  size_t pos = 0;

  size_t left() const { return bytes.size() - pos; }
};

// Encoders refuse (TooLong, nothing appended) only what its prefix cannot
// carry: more than 255 headers, a name over 255 bytes, a value over 65,535
// bytes. The decoder's tighter bounds are the receiver's to enforce.
//
//   count u8, then per header: name length u8, name, value length u16, value
// What encode_headers would refuse, without encoding.
Status<RpcCodecError> check_headers_fit(const std::vector<RpcHeader>& headers);
Status<RpcCodecError> encode_headers(const std::vector<RpcHeader>& headers, Bytes& out);
Result<std::vector<RpcHeader>, RpcCodecError> decode_headers(RpcCursor& cur);
size_t encoded_headers_size(const std::vector<RpcHeader>& headers);

// offset size field (little-endian)
//      0    1 service length n (1..255)
//      1    n service (UTF-8)
//    1+n    8 deadline_ns: wall-clock ns since the Unix epoch, 0 for none
//    9+n    2 flags (kRpcFlag*)
//   11+n    . headers (encode_headers)
//      .    4 body length b (at most 4,194,304)
//      .    b body
// Bytes after the body are ignored.
struct RpcRequest {
  std::string service;
  uint64_t deadline_ns = 0;
  uint16_t flags = 0;
  std::vector<RpcHeader> headers;
  SharedBytes body;  // decoded: a slice of the received event

  size_t encoded_size() const;
  Status<RpcCodecError> encode(Bytes& out) const;
  static Result<RpcRequest, RpcCodecError> decode(const SharedBytes& bytes);
};

// offset size field (little-endian)
//      0    2 status (0 success; see RpcStatus)
//      2    . headers (encode_headers)
//      .    4 body length b (at most 4,194,304)
//      .    b body
// Bytes after the body are ignored.
struct RpcResponse {
  uint16_t status = 0;
  std::vector<RpcHeader> headers;
  SharedBytes body;

  size_t encoded_size() const;
  Status<RpcCodecError> encode(Bytes& out) const;
  static Result<RpcResponse, RpcCodecError> decode(const SharedBytes& bytes);
};

}  // namespace zev

#include "sdk/enrollment/standalone.h"

#include <algorithm>
#include <cstring>

#include "platform/le_codec.h"

namespace zev {
namespace {

constexpr uint8_t kStandaloneTag[4] = {'R', 'M', 'S', 'J'};
constexpr size_t kStandaloneFixed = 136;  // everything but the invite

}  // namespace

Bytes StandaloneJoinRequest::encode_body() const {
  Bytes out;
  out.reserve(72 + invite.size() + 64);
  LeWriter w(out);
  w.write_fixed(kStandaloneTag);
  w.write_u32(static_cast<uint32_t>(invite.size()));
  w.write_fixed(invite);
  w.write_fixed(device.bytes);
  w.write_u64(issuer_node);
  w.write_u64(issued_at);
  w.write_fixed(nonce);
  return out;
}

Bytes StandaloneJoinRequest::signing_message() const {
  Bytes out(kStandaloneJoinLabel.begin(), kStandaloneJoinLabel.end());
  const Bytes body = encode_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes StandaloneJoinRequest::encode() const {
  Bytes out = encode_body();
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<StandaloneJoinRequest> StandaloneJoinRequest::decode(ByteSpan bytes) {
  if (bytes.size() < 72 || std::memcmp(bytes.data(), kStandaloneTag, 4) != 0) return std::nullopt;
  const uint64_t l = le::load32(bytes.data() + 4);
  if (l + 8 > bytes.size() - 64 || l + kStandaloneFixed != bytes.size()) return std::nullopt;
  const size_t n = static_cast<size_t>(l);
  StandaloneJoinRequest r;
  r.invite.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<ptrdiff_t>(n));
  const uint8_t* p = bytes.data() + 8 + n;
  std::copy_n(p, 32, r.device.bytes.begin());
  r.issuer_node = le::load64(p + 32);
  r.issued_at = le::load64(p + 40);
  std::copy_n(p + 48, 16, r.nonce.begin());
  std::copy_n(p + 64, 64, r.signature.begin());
  return r;
}

}  // namespace zev

#include "sdk/enrollment/renew.h"

#include <algorithm>
#include <cstring>

#include "platform/le_codec.h"

namespace zev {
namespace {

constexpr uint8_t kRenewalTag[4] = {'R', 'M', 'S', 'R'};
constexpr size_t kRenewalFixed = 128;  // everything but the invite

}  // namespace

Bytes SubnetLeafRenewal::encode_body() const {
  Bytes out;
  out.reserve(64 + invite.size() + 64);
  LeWriter w(out);
  w.write_fixed(kRenewalTag);
  w.write_u32(static_cast<uint32_t>(invite.size()));
  w.write_fixed(invite);
  w.write_fixed(device.bytes);
  w.write_u64(timestamp);
  w.write_fixed(nonce);
  return out;
}

Bytes SubnetLeafRenewal::signing_message() const {
  Bytes out(kSubnetRenewalLabel.begin(), kSubnetRenewalLabel.end());
  const Bytes body = encode_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes SubnetLeafRenewal::encode() const {
  Bytes out = encode_body();
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<SubnetLeafRenewal> SubnetLeafRenewal::decode(ByteSpan bytes) {
  if (bytes.size() < 72 || std::memcmp(bytes.data(), kRenewalTag, 4) != 0) return std::nullopt;
  const uint64_t l = le::load32(bytes.data() + 4);
  if (l + 8 > bytes.size() - 64 || l + kRenewalFixed != bytes.size()) return std::nullopt;
  const size_t n = static_cast<size_t>(l);
  SubnetLeafRenewal r;
  r.invite.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<ptrdiff_t>(n));
  const uint8_t* p = bytes.data() + 8 + n;
  std::copy_n(p, 32, r.device.bytes.begin());
  r.timestamp = le::load64(p + 32);
  std::copy_n(p + 40, 16, r.nonce.begin());
  std::copy_n(p + 56, 64, r.signature.begin());
  return r;
}

}  // namespace zev

// The records a device sends to an issuing node over mesh RPC, the
// standalone join request (RMSJ, first byte 0) and the subnet leaf renewal
// (RMSR, first byte 1), and the standalone membership records a device
// reads back from its own store (RMSM 2, RMCM 3; the target appends their
// digest so the fields behind it are reached). What decodes must encode
// back to the same bytes.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "platform/blake3.h"
#include "sdk/enrollment/renew.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/enrollment/standalone_membership.h"

using namespace zev;

namespace {

void same_or_trap(ByteSpan a, ByteSpan b) {
  if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) __builtin_trap();
}

void membership(StandaloneKind kind, ByteSpan body) {
  if (body.size() > kMaxDeviceJoinSnapshot) return;
  Bytes record(body.begin(), body.end());
  const std::string_view context =
      kind == StandaloneKind::Subnet ? kSubnetMembershipContext : kChannelMembershipContext;
  ByteArray<32> digest = blake3_derive_key(context, record);
  record.insert(record.end(), digest.begin(), digest.end());
  auto r = decode_standalone_membership(kind, record, 1'000);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  auto write = [kind](const StandaloneMembershipRecord& m) {
    std::optional<Bytes> credential;
    if (m.subnet) credential = m.subnet->encode();
    if (m.chain) credential = m.chain->encode();
    return encode_standalone_membership(kind, m.invite.raw, m.device, m.issuer_node, credential,
                                        m.left_at);
  };
  const Bytes once = write(*r);
  auto again = decode_standalone_membership(kind, once, 1'000);
  if (!again.ok() || write(*again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = StandaloneJoinRequest::decode(in);
      if (!r) break;
      same_or_trap(r->encode(), in);
      (void)r->signing_message();
      break;
    }
    case 1: {
      auto r = SubnetLeafRenewal::decode(in);
      if (!r) break;
      same_or_trap(r->encode(), in);
      (void)r->signing_message();
      break;
    }
    case 2: membership(StandaloneKind::Subnet, in); break;
    default: membership(StandaloneKind::Channel, in); break;
  }
  return 0;
}

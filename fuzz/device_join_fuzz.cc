// The device's join snapshot (RMDJ) as its store reads it back. The input is
// the snapshot without its trailing digest, which the target appends, so the
// fuzzer reaches the fields behind it. What decodes is written again, and
// that form must read back and write itself unchanged (a version 1 snapshot
// is written as version 2, and a bundle's address has more than one spelling).
#include "core/identity/entity.h"
#include "fuzz/fuzz_support.h"
#include "platform/blake3.h"
#include "sdk/enrollment/device.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDeviceJoinSnapshot) return 0;
  Bytes snapshot(data, data + size);
  ByteArray<32> digest = blake3_derive_key(kDeviceJoinContext, snapshot);
  snapshot.insert(snapshot.end(), digest.begin(), digest.end());
  auto r = decode_device_join_snapshot(snapshot, 1'000);
  if (!r.ok()) {
    (void)r.error().message();
    return 0;
  }
  auto write = [](const DeviceJoinSnapshot& d) {
    return encode_device_join_snapshot(*d.identity.keypair, d.invite.raw, d.intent,
                                       d.bundle ? &*d.bundle : nullptr, d.left_at);
  };
  Bytes once = write(*r);
  auto again = decode_device_join_snapshot(once, 1'000);
  if (!again.ok() || write(*again) != once) __builtin_trap();
  return 0;
}

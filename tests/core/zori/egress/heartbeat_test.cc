// The heartbeat as the liveness pass sends it, byte for byte, against an
// independent ChaCha20-Poly1305.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/hex.h"
#include "support/python.h"
#include "wire/packet.h"
#include "wire/packet_builder.h"
#include "wire/session_cipher.h"

namespace zev {
namespace {

TEST(Heartbeat, GoldenBytesAgainstPythonCryptography) {
  ByteArray<32> key_bytes;
  for (size_t i = 0; i < 32; ++i) key_bytes[i] = static_cast<uint8_t>(0x40 + i);
  const SecretBytes<32> key{std::span<const uint8_t, 32>(key_bytes)};
  const SessionId sid = 0x1122334455667788;
  auto counter = std::make_shared<std::atomic<uint64_t>>(41);
  PacketBuilder builder(key, counter, sid);
  const auto hb = builder.build_heartbeat();
  ASSERT_EQ(hb.size(), 84u);
  EXPECT_EQ(counter->load(), 42u);

  const std::string script = R"(
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
import struct
key = bytes(range(0x40, 0x60))
sid = 0x1122334455667788
counter = 41
fold = (sid >> 32) ^ (sid & 0xffffffff)
hdr = bytearray(68)
hdr[0:4] = bytes([0x59, 0x52, 0x01, 0x20])
hdr[12:16] = struct.pack('<I', fold)
hdr[16:24] = struct.pack('<Q', counter)
hdr[24:32] = struct.pack('<Q', sid)
nonce = bytes(hdr[12:24])
aad = bytes(hdr[0:12]) + bytes(hdr[24:68])
tag = ChaCha20Poly1305(key).encrypt(nonce, b'', aad)
print((bytes(hdr) + tag).hex())
)";
  const std::string expected = zev::testing::run_python(script);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(hex_encode(hb) + "\n", expected);

  // The layout checks the liveness pass relies on.
  EXPECT_EQ(hex_encode(ByteSpan(hb.data(), 4)), "59520120");
  for (size_t i = 4; i < 12; ++i) EXPECT_EQ(hb[i], 0) << i;
  for (size_t i = 32; i < 68; ++i) EXPECT_EQ(hb[i], 0) << i;
  EXPECT_EQ(hex_encode(ByteSpan(hb.data() + 12, 4)), "cc444444");  // 0x11223344 ^ 0x55667788

  // The receiving side: byte 6 may change in transit; the other bytes are
  // authenticated, or (the counter) feed the nonce. The nonce prefix in
  // bytes 12-15 is not read: receivers use their session's own.
  auto fresh = [&] {
    return std::make_unique<SessionCipher>(key, sid);
  };
  {
    auto rx = fresh();
    auto copy = hb;
    copy[6] ^= 0xFF;
    EXPECT_TRUE(verify_heartbeat(*rx, copy));
    EXPECT_FALSE(verify_heartbeat(*rx, copy));  // the same counter again
  }
  for (size_t i : {0u, 3u, 5u, 16u, 23u, 24u, 40u, 67u, 70u, 83u}) {
    auto rx = fresh();
    auto copy = hb;
    copy[i] ^= 0x01;
    EXPECT_FALSE(verify_heartbeat(*rx, copy)) << "byte " << i;
  }
}

}  // namespace
}  // namespace zev

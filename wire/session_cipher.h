// The receiving half of a session's packet crypto: the cipher keyed with the
// receive key, the nonce prefix, and the anti-replay window behind its lock.
//
// Receive loops open packets of one session on several threads at once
// without a lock: the cipher keeps a few independent contexts and each open
// borrows a free one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/spin_lock.h"
#include "wire/crypto_error.h"
#include "wire/packet.h"
#include "wire/replay_window.h"

namespace zev {

class ChaCha20Poly1305;

class SessionCipher {
 public:
  SessionCipher(const SecretBytes<32>& key, SessionId session_id);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  uint32_t nonce_prefix() const { return prefix_; }

  // Checks the tag over `data` and decrypts it in place. On failure the
  // buffer is zeroed, so no decrypted byte is left behind.
  bool open_in_place(uint32_t prefix, uint64_t counter, ByteSpan aad, MutableByteSpan data,
                     std::span<const uint8_t, kPacketTagSize> tag);

  // Runs the anti-replay test under the replay lock (waits for it).
  AntiReplayWindow::Verdict check_replay(uint64_t counter);

 private:
  static constexpr size_t kLanes = 4;
  struct Lane {
    std::atomic<bool> busy{false};
    std::unique_ptr<ChaCha20Poly1305> aead;
  };

  SecretBytes<32> key_;
  std::array<Lane, kLanes> lanes_;
  SpinLock replay_lock_;
  AntiReplayWindow window_;
  uint32_t prefix_;
};

// Opens a sealed payload (ciphertext then 16-byte tag) in place and returns
// the plaintext, a view of the payload without its tag.
// Decryption errors: "buffer too small" (under 16 bytes), "decryption failed".
Result<MutableByteSpan, CryptoError> open_packet(SessionCipher& rx, uint32_t nonce_prefix,
                                                 uint64_t nonce_counter,
                                                 const ByteArray<kAssociatedDataSize>& aad,
                                                 MutableByteSpan payload);
// The same for a payload whose storage is shared: the plaintext is a copy.
Result<Bytes, CryptoError> open_packet_copy(SessionCipher& rx, uint32_t nonce_prefix,
                                            uint64_t nonce_counter,
                                            const ByteArray<kAssociatedDataSize>& aad,
                                            ByteSpan payload);

enum class ReceiveRefusal : uint8_t {
  NotAPacket,  // fails the header check
  Length,      // bytes after the header differ from payload length + 16
  Decryption,  // tag mismatch or too short
  Replay,      // the anti-replay window refused the counter
};

struct OpenedPacket {
  PacketHeader header;
  MutableByteSpan plaintext;  // inside the datagram
};

// The receive steps of a sealed packet after its session was found: the
// length rule, the associated data with byte 6 zeroed, the session's own
// nonce prefix, the open, then the replay window (only after the tag
// verified). `datagram` starts with the 68-byte header and is decrypted in
// place. The caller stamps the session's receive times on success.
Result<OpenedPacket, ReceiveRefusal> receive_sealed_packet(SessionCipher& rx,
                                                           MutableByteSpan datagram);

// The receive check of a heartbeat: exactly 16 bytes after the header, the
// tag over the empty payload, then the replay window.
bool verify_heartbeat(SessionCipher& rx, ByteSpan datagram);

}  // namespace zev

/*
 * Opens the packets received for a session and refuses repeats. Full packets and heartbeats both
 * take the counter and associated data from the header, verify the tag, and only then consult the
 * replay window; in the other order a forged counter could push the window forward and shut out
 * real packets. Decryption can run in parallel on separate lanes, while the window shared by both
 * paths has its own lock.
 */
#include "wire/session_cipher.h"

#include <cstring>
#include <functional>
#include <thread>

#include "platform/chacha20poly1305.h"

namespace zev {

SessionCipher::SessionCipher(const SecretBytes<32>& key, SessionId session_id)
    : key_(key.clone()), prefix_(session_fold(session_id)) {
  for (auto& lane : lanes_) lane.aead = std::make_unique<ChaCha20Poly1305>(key_.span());
}

// Defined here because the header only forward-declares ChaCha20Poly1305, and destroying the lanes
// needs the complete type.
SessionCipher::~SessionCipher() = default;

bool SessionCipher::open_in_place(uint32_t prefix, uint64_t counter, ByteSpan aad,
                                  MutableByteSpan data,
                                  std::span<const uint8_t, kPacketTagSize> tag) {
  const auto nonce = packet_nonce(prefix, counter);
  bool ok = false;
  bool done = false;
  // Start at a per-thread lane so concurrent receivers rarely collide.
  static thread_local const size_t kStartLane = std::hash<std::thread::id>{}(std::this_thread::get_id());
  for (size_t i = 0; i < kLanes && !done; ++i) {
    Lane& lane = lanes_[(kStartLane + i) % kLanes];
    // A true old value means another thread holds the lane, so the next is tried: from start 3 the
    // order is 3, 0, 1, 2. The acquire pairs with the release below, handing the context over
    // between threads.
    if (lane.busy.exchange(true, std::memory_order_acquire)) continue;
    ok = lane.aead->open_in_place(nonce, aad, data, tag);
    lane.busy.store(false, std::memory_order_release);
    done = true;
  }
  if (!done) {
    // Every lane is in use: a context of our own for this one packet.
    ChaCha20Poly1305 aead(key_.span());
    ok = aead.open_in_place(nonce, aad, data, tag);
  }
  // The ciphertext is lost too, so a failed open cannot be retried on the same buffer.
  if (!ok) secure_wipe(data.data(), data.size());
  return ok;
}

AntiReplayWindow::Verdict SessionCipher::check_replay(uint64_t counter) {
  // Test and record must share one lock hold, or two threads with the same counter could both be
  // accepted.
  replay_lock_.lock();
  auto v = window_.check(counter);
  replay_lock_.unlock();
  return v;
}

Result<MutableByteSpan, CryptoError> open_packet(SessionCipher& rx, uint32_t nonce_prefix,
                                                 uint64_t nonce_counter,
                                                 const ByteArray<kAssociatedDataSize>& aad,
                                                 MutableByteSpan payload) {
  if (payload.size() < kPacketTagSize) return err(CryptoError::decryption("buffer too small"));
  // A 100-byte payload gives 84 bytes of data and a tag at offset 84; exactly 16 bytes means an
  // empty plaintext.
  const size_t n = payload.size() - kPacketTagSize;
  ByteArray<kPacketTagSize> tag;
  std::memcpy(tag.data(), payload.data() + n, kPacketTagSize);
  if (!rx.open_in_place(nonce_prefix, nonce_counter, aad, payload.first(n), tag)) {
    return err(CryptoError::decryption("decryption failed"));
  }
  return payload.first(n);
}

Result<Bytes, CryptoError> open_packet_copy(SessionCipher& rx, uint32_t nonce_prefix,
                                            uint64_t nonce_counter,
                                            const ByteArray<kAssociatedDataSize>& aad,
                                            ByteSpan payload) {
  Bytes copy(payload.begin(), payload.end());
  auto opened = open_packet(rx, nonce_prefix, nonce_counter, aad, copy);
  if (!opened) return err(std::move(opened).error());
  // Cuts the tag off the copy; the caller's bytes stay untouched even when the open fails.
  copy.resize(opened->size());
  return copy;
}

Result<OpenedPacket, ReceiveRefusal> receive_sealed_packet(SessionCipher& rx,
                                                           MutableByteSpan datagram) {
  auto header = PacketHeader::parse(datagram);
  if (!header) return err(ReceiveRefusal::NotAPacket);
  MutableByteSpan payload = datagram.subspan(kPacketHeaderSize);
  // A payload_len of 100 needs a datagram of 68 + 100 + 16 = 184 bytes; surplus bytes are refused
  // like missing ones.
  if (payload.size() != size_t{header->payload_len} + kPacketTagSize) {
    return err(ReceiveRefusal::Length);
  }
  const auto aad = associated_data(datagram.data());
  auto plain = open_packet(rx, rx.nonce_prefix(), header->nonce_counter, aad, payload);
  if (!plain) return err(ReceiveRefusal::Decryption);
  if (!AntiReplayWindow::accepted(rx.check_replay(header->nonce_counter))) {
    return err(ReceiveRefusal::Replay);
  }
  return OpenedPacket{*header, *plain};
}

bool verify_heartbeat(SessionCipher& rx, ByteSpan datagram) {
  // decode gets only a pointer, so the length has to be settled first.
  if (datagram.size() != kHeartbeatPacketSize) return false;
  const uint64_t counter = PacketHeader::decode(datagram.data()).nonce_counter;
  const auto aad = associated_data(datagram.data());
  // Gives the empty span a real address instead of null.
  uint8_t nothing = 0;
  if (!rx.open_in_place(rx.nonce_prefix(), counter, aad, MutableByteSpan(&nothing, 0),
                        datagram.subspan<kPacketHeaderSize, kPacketTagSize>())) {
    return false;
  }
  return AntiReplayWindow::accepted(rx.check_replay(counter));
}

}  // namespace zev

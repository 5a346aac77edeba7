/*
 * Derives handshake proofs and two connection keys from one shared secret, then uses those keys to
 * encrypt and tag frames. Proofs and keys come from the same derivation and differ only by label,
 * so the labels must stay distinct. No state is kept here: the caller supplies direction and
 * counter, and a repeated pair under one session yields the same keystream again.
 */
#include "core/control/control_crypto.h"

#include "platform/blake3.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

Blake3 keyed_with(const SecretBytes<32>& key) {
  ByteArray<32> k;
  std::copy(key.span().begin(), key.span().end(), k.begin());
  Blake3 h = Blake3::keyed(k);
  secure_wipe(k.data(), k.size());
  return h;
}

// The parts are joined without separators: a 6-byte proof label gives 70 bytes of input, a 7-byte
// key label 71.
ByteArray<32> labelled(const ControlSecret& secret, std::string_view label,
                       const ControlNonce& sn, const ControlNonce& cn) {
  Blake3 h = keyed_with(secret);
  h.update(as_bytes(label)).update(sn).update(cn);
  auto out = h.finalize32();
  secure_wipe(&h, sizeof h);
  return out;
}

// Request and reply may both use counter 0; the direction byte then keeps their keystreams and
// tags apart.
void frame_prefix(Blake3& h, ControlDirection direction, uint64_t counter) {
  uint8_t d = static_cast<uint8_t>(direction);
  h.update(ByteSpan(&d, 1)).update(le::bytes64(counter));
}

}  // namespace

ByteArray<32> control_proof(const ControlSecret& secret, std::string_view label,
                            const ControlNonce& server_nonce, const ControlNonce& client_nonce) {
  return labelled(secret, label, server_nonce, client_nonce);
}

ControlSession control_session_keys(const ControlSecret& secret, const ControlNonce& server_nonce,
                                    const ControlNonce& client_nonce) {
  ControlSession s;
  auto mac = labelled(secret, kControlMacLabel, server_nonce, client_nonce);
  auto enc = labelled(secret, kControlEncLabel, server_nonce, client_nonce);
  s.mac_key = SecretBytes<32>(std::span<const uint8_t, 32>(mac));
  s.enc_key = SecretBytes<32>(std::span<const uint8_t, 32>(enc));
  secure_wipe(mac.data(), mac.size());
  secure_wipe(enc.data(), enc.size());
  return s;
}

// XOR undoes itself, so the same call encrypts and decrypts.
void control_keystream_xor(const ControlSession& session, ControlDirection direction,
                           uint64_t counter, MutableByteSpan buf) {
  if (buf.empty()) return;
  Blake3 h = keyed_with(session.enc_key);
  frame_prefix(h, direction, counter);
  uint8_t block[512];
  // Each pass resumes the output at offset `done`: 1200 bytes take 512, 512 and 176.
  for (size_t done = 0; done < buf.size();) {
    size_t n = std::min(sizeof block, buf.size() - done);
    h.finalize_at(done, MutableByteSpan(block, n));
    for (size_t i = 0; i < n; ++i) buf[done + i] ^= block[i];
    done += n;
  }
  secure_wipe(block, sizeof block);
  secure_wipe(&h, sizeof h);
}

ByteArray<32> control_tag(const ControlSession& session, ControlDirection direction,
                          uint64_t counter, ByteSpan ciphertext) {
  Blake3 h = keyed_with(session.mac_key);
  frame_prefix(h, direction, counter);
  h.update(ciphertext);
  auto out = h.finalize32();
  secure_wipe(&h, sizeof h);
  return out;
}

}  // namespace zev

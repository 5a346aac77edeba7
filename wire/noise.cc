/*
 * Runs Noise handshakes from pattern tables and yields two transport ciphers. HandshakeState walks
 * the tokens of the current message and feeds public keys, DH results and pre-shared keys into
 * SymmetricState, whose chaining key and transcript hash must evolve identically on both sides.
 * The CipherState inside it seals payloads with that hash as associated data, so once a key is
 * set, differing transcripts make decryption fail. Calls go create(), then write_message and
 * read_message in turn until finished(), then split().
 */
#include "wire/noise.h"

#include <cstring>

#include "platform/blake2s.h"
#include "platform/chacha20poly1305.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/x25519.h"

namespace zev::noise {
namespace {

// The first 4 of the 12 bytes stay zero and the counter fills the other 8, little-endian.
ByteArray<12> cipher_nonce(uint64_t n) {
  ByteArray<12> nonce{};
  le::store64(nonce.data() + 4, n);
  return nonce;
}

// HKDF as Noise defines it over HMAC-BLAKE2s; returns two outputs.
std::array<Key, 2> hkdf2(const Key& ck, ByteSpan ikm) { return hkdf_blake2s<2>(ck.span(), ikm); }
std::array<Key, 3> hkdf3(const Key& ck, ByteSpan ikm) { return hkdf_blake2s<3>(ck.span(), ikm); }

}  // namespace

KeyPair generate_keypair(std::string_view fatal_text) { return x25519_generate(fatal_text); }

KeyPair keypair_from_secret(const SecretBytes<kDhLen>& secret) {
  return KeyPair{secret.clone(), x25519_public_from_secret(secret.span())};
}

// ---- CipherState ----

void CipherState::initialize_key(const Key& k) {
  k_ = k.clone();
  // A new key restarts the counter; a nonce must not repeat only under the same key.
  n_ = 0;
  has_key_ = true;
}

Result<Bytes, CryptoError> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  // The last counter value is kept for rekey(), and stopping here also keeps ++n_ from wrapping to
  // nonces already used.
  if (n_ == UINT64_MAX) return err(CryptoError::invalid_nonce());
  auto nonce = cipher_nonce(n_);
  Bytes out = chacha20poly1305_seal(k_.span(), nonce, ad, plaintext);
  ++n_;
  return out;
}

Result<Bytes, CryptoError> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == UINT64_MAX) return err(CryptoError::invalid_nonce());
  // A sealed message holds at least its 16-byte tag, even when the plaintext is empty.
  if (ciphertext.size() < kTagLen) return err(CryptoError::decryption("buffer too small"));
  auto nonce = cipher_nonce(n_);
  auto out = chacha20poly1305_open(k_.span(), nonce, ad, ciphertext);
  if (!out) return err(CryptoError::decryption("decryption failed"));
  // Advances only after a successful open, so a forged or damaged message leaves the counter in
  // step with the sender.
  ++n_;
  return std::move(*out);
}

void CipherState::rekey() {
  // REKEY(k): the first 32 bytes of ENCRYPT(k, maxnonce, zerolen, zeros).
  ByteArray<kKeyLen> zeros{};
  // Sealing 32 zero bytes gives ciphertext plus tag; the ciphertext part becomes the new key. n_
  // is left as it is, so the counter runs on across a rekey.
  Bytes out = chacha20poly1305_seal(k_.span(), cipher_nonce(UINT64_MAX), ByteSpan(), zeros);
  k_ = Key(std::span<const uint8_t, kKeyLen>(out.data(), kKeyLen));
  // The buffer still holds the new key, so it is wiped before it is freed.
  secure_wipe(out.data(), out.size());
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // Names of up to 32 bytes are zero-padded, longer ones hashed. With NK the name has 33 bytes and
  // with NKpsk0 37, so both are hashed.
  if (protocol_name.size() <= kHashLen) {
    h_.fill(0);
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = blake2s_256(as_bytes(protocol_name));
  }
  ck_ = Key(std::span<const uint8_t, kKeyLen>(h_));
}

void SymmetricState::mix_key(ByteSpan ikm) {
  auto out = hkdf2(ck_, ikm);
  ck_ = std::move(out[0]);
  // Besides installing the key this resets the cipher's nonce to 0, so the first seal after each
  // mix uses counter 0.
  cipher_.initialize_key(out[1]);
}

void SymmetricState::mix_hash(ByteSpan data) {
  Blake2s hasher;
  hasher.update(h_);
  hasher.update(data);
  h_ = hasher.final();
}

// Splits the input three ways: the new chaining key, a value for the transcript hash and the
// cipher key. The hash thereby also depends on the pre-shared key.
void SymmetricState::mix_key_and_hash(ByteSpan ikm) {
  auto out = hkdf3(ck_, ikm);
  ck_ = std::move(out[0]);
  mix_hash(out[1].span());
  cipher_.initialize_key(out[2]);
}

Result<Bytes, CryptoError> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
  // The hash as it stood before this ciphertext is the associated data; mixing first would leave
  // the two sides with different values.
  ZEV_TRY_ASSIGN(Bytes ct, cipher_.encrypt_with_ad(h_, plaintext));
  mix_hash(ct);
  return ct;
}

Result<Bytes, CryptoError> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
  ZEV_TRY_ASSIGN(Bytes pt, cipher_.decrypt_with_ad(h_, ciphertext));
  // Mixes the ciphertext, as the writer did, not the plaintext. A failed decryption has already
  // returned, leaving h_ unchanged.
  mix_hash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  // Derives from the chaining key alone, with empty input; both ciphers start at nonce 0.
  auto out = hkdf2(ck_, ByteSpan());
  return {CipherState(out[0]), CipherState(out[1])};
}

// ---- patterns ----

bool HandshakePattern::uses_psk() const {
  for (const auto& m : messages) {
    for (Token t : m) {
      if (t == Token::Psk) return true;
    }
  }
  return false;
}

const HandshakePattern& pattern_nk() {
  // A function-local static, so the pointer that HandshakeConfig and HandshakeState keep stays
  // valid. The S in the responder's pre-message means the initiator must know that static key
  // beforehand.
  static const HandshakePattern kPattern{
      "NK", {}, {Token::S}, {{Token::E, Token::ES}, {Token::E, Token::EE}}};
  return kPattern;
}

const HandshakePattern& pattern_nkpsk0() {
  // Same as NK, except that the pre-shared key is mixed in before the first ephemeral key.
  static const HandshakePattern kPattern{
      "NKpsk0", {}, {Token::S}, {{Token::Psk, Token::E, Token::ES}, {Token::E, Token::EE}}};
  return kPattern;
}

std::string protocol_name(const HandshakePattern& pattern) {
  return "Noise_" + pattern.name + "_25519_ChaChaPoly_BLAKE2s";
}

// ---- HandshakeState ----

Result<HandshakeState, CryptoError> HandshakeState::create(HandshakeConfig cfg) {
  if (cfg.pattern == nullptr) return err(CryptoError::handshake("no handshake pattern"));
  const HandshakePattern& p = *cfg.pattern;
  // The constructor seeds the symmetric state with the protocol name, so peers with different
  // patterns start from different hashes.
  HandshakeState hs(cfg.pattern, cfg.initiator, protocol_name(p));
  hs.s_ = std::move(cfg.s);
  hs.rs_ = cfg.rs;
  hs.fixed_e_ = std::move(cfg.fixed_e);
  hs.psks_ = std::move(cfg.psks);
  // The prologue must go in before the pre-message keys, on both sides with the same bytes; an
  // empty one is still mixed.
  hs.ss_.mix_hash(cfg.prologue);

  size_t psk_tokens = 0;
  for (const auto& m : p.messages) {
    for (Token t : m) psk_tokens += t == Token::Psk;
  }
  // The count must match exactly: NK takes no keys and NKpsk0 one, so a surplus key is refused
  // just like a missing one.
  if (hs.psks_.size() != psk_tokens) {
    return err(CryptoError::handshake("the pattern needs " + std::to_string(psk_tokens) +
                                      " pre-shared keys, " + std::to_string(hs.psks_.size()) +
                                      " given"));
  }

  // Pre-messages: the initiator's first, then the responder's.
  auto pre = [&](const std::vector<Token>& tokens, bool local) -> Status<CryptoError> {
    for (Token t : tokens) {
      if (t != Token::S) return err(CryptoError::handshake("unsupported pre-message token"));
      // Both sides hash the same public key, one from its own pair and the other from its copy of
      // the remote key.
      if (local) {
        if (!hs.s_) return err(CryptoError::handshake("local static key missing"));
        hs.ss_.mix_hash(hs.s_->public_key);
      } else {
        if (!hs.rs_) return err(CryptoError::handshake("remote static key missing"));
        hs.ss_.mix_hash(*hs.rs_);
      }
    }
    return {};
  };
  ZEV_TRY(pre(p.initiator_pre, cfg.initiator));
  ZEV_TRY(pre(p.responder_pre, !cfg.initiator));
  return hs;
}

Status<CryptoError> HandshakeState::take_psk() {
  if (next_psk_ >= psks_.size()) return err(CryptoError::handshake("pre-shared key missing"));
  // Keys are consumed in token order; next_psk_ moves on and never goes back.
  ss_.mix_key_and_hash(psks_[next_psk_++].span());
  return {};
}

Status<CryptoError> HandshakeState::dh_mix(Token token) {
  // Which local and remote keys the token pairs depends on the role.
  const KeyPair* local = nullptr;
  const std::optional<PublicKey>* remote = nullptr;
  const bool i = initiator_;
  switch (token) {
    case Token::EE: local = e_ ? &*e_ : nullptr; remote = &re_; break;
    // For ES the initiator pairs its ephemeral key with the remote static one, and the responder
    // its static key with the remote ephemeral one, so both reach the same secret. SE is the
    // mirror image.
    case Token::ES: local = i ? (e_ ? &*e_ : nullptr) : (s_ ? &*s_ : nullptr);
                    remote = i ? &rs_ : &re_; break;
    case Token::SE: local = i ? (s_ ? &*s_ : nullptr) : (e_ ? &*e_ : nullptr);
                    remote = i ? &re_ : &rs_; break;
    case Token::SS: local = s_ ? &*s_ : nullptr; remote = &rs_; break;
    default: bug("dh_mix on a non-DH token");
  }
  if (local == nullptr || !remote->has_value()) {
    return err(CryptoError::handshake("key missing for a DH token"));
  }
  auto shared = x25519_shared(local->secret.span(), **remote);
  if (!shared) return err(CryptoError::handshake("DH produced a low-order result"));
  ss_.mix_key(shared->span());
  return {};
}

Result<Bytes, CryptoError> HandshakeState::write_message(ByteSpan payload) {
  if (finished()) return err(CryptoError::handshake("handshake already finished"));
  // Even-numbered messages belong to the initiator: at message 0 only it may write, at message 1
  // only the responder.
  if ((next_message_ % 2 == 0) != initiator_) {
    return err(CryptoError::handshake("not this side's turn to write"));
  }
  const bool psk_mode = pattern_->uses_psk();
  Bytes out;
  // Tokens change the keys and hash as they run, while next_message_ moves only at the end. After
  // an error in here, start over from create() instead of calling again.
  for (Token t : pattern_->messages[next_message_]) {
    switch (t) {
      case Token::E: {
        if (fixed_e_) {
          e_ = std::move(*fixed_e_);
        } else {
          e_ = generate_keypair();
        }
        // A fixed key serves one E token at most; a later one would get a fresh key.
        fixed_e_.reset();
        out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
        ss_.mix_hash(e_->public_key);
        // With pre-shared keys the ephemeral key also goes into the chaining key, so that keys
        // derived from the pre-shared key differ per handshake. read_message must mirror this.
        if (psk_mode) ss_.mix_key(e_->public_key);
        break;
      }
      case Token::S: {
        if (!s_) return err(CryptoError::handshake("local static key missing"));
        ZEV_TRY_ASSIGN(Bytes enc, ss_.encrypt_and_hash(s_->public_key));
        out.insert(out.end(), enc.begin(), enc.end());
        break;
      }
      case Token::Psk: {
        ZEV_TRY(take_psk());
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE:
      case Token::SS: {
        ZEV_TRY(dh_mix(t));
        break;
      }
    }
  }
  // Runs for an empty payload too. In NK the first message is then 48 bytes: 32 of ephemeral key
  // and 16 of tag.
  ZEV_TRY_ASSIGN(Bytes body, ss_.encrypt_and_hash(payload));
  out.insert(out.end(), body.begin(), body.end());
  if (out.size() > kMaxMessage) return err(CryptoError::handshake("message too long"));
  ++next_message_;
  return out;
}

Result<Bytes, CryptoError> HandshakeState::read_message(ByteSpan message) {
  if (finished()) return err(CryptoError::handshake("handshake already finished"));
  // The opposite parity to write_message: the responder reads message 0, the initiator message 1.
  if ((next_message_ % 2 == 1) != initiator_) {
    return err(CryptoError::handshake("not this side's turn to read"));
  }
  if (message.size() > kMaxMessage) return err(CryptoError::handshake("message too long"));
  const bool psk_mode = pattern_->uses_psk();
  ByteSpan rest = message;
  for (Token t : pattern_->messages[next_message_]) {
    switch (t) {
      case Token::E: {
        if (rest.size() < kDhLen) return err(CryptoError::handshake("message too short"));
        PublicKey re;
        std::memcpy(re.data(), rest.data(), kDhLen);
        rest = rest.subspan(kDhLen);
        re_ = re;
        ss_.mix_hash(re);
        if (psk_mode) ss_.mix_key(re);
        break;
      }
      case Token::S: {
        // An encrypted static key takes 48 bytes, 32 of key and 16 of tag.
        const size_t n = kDhLen + kTagLen;
        if (rest.size() < n) return err(CryptoError::handshake("message too short"));
        ZEV_TRY_ASSIGN(Bytes pub, ss_.decrypt_and_hash(rest.first(n)));
        rest = rest.subspan(n);
        PublicKey rs;
        std::memcpy(rs.data(), pub.data(), kDhLen);
        rs_ = rs;
        break;
      }
      case Token::Psk: {
        ZEV_TRY(take_psk());
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE:
      case Token::SS: {
        ZEV_TRY(dh_mix(t));
        break;
      }
    }
  }
  // Whatever the tokens did not consume is the payload.
  auto payload = ss_.decrypt_and_hash(rest);
  // Rewraps the error as a handshake one, giving "handshake error: decryption error: decryption
  // failed".
  if (!payload) return err(CryptoError::handshake(payload.error().message()));
  ++next_message_;
  return std::move(payload).value();
}

Result<std::pair<CipherState, CipherState>, CryptoError> HandshakeState::split() const {
  if (!finished()) return err(CryptoError::handshake("handshake not finished"));
  auto [c1, c2] = ss_.split();
  if (initiator_) return std::pair<CipherState, CipherState>(std::move(c1), std::move(c2));
  // Swapped for the responder, so that the first cipher is the sending one on either side.
  return std::pair<CipherState, CipherState>(std::move(c2), std::move(c1));
}

}  // namespace zev::noise

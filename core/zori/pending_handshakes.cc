/*
 * Runs the initiator's side of Noise handshakes so that an unreadable reply does not spoil the
 * attempt. start stores every input along with message 1, and finish rebuilds the handshake from
 * them for each reply. complete finds the attempt by source id, derives the keys without holding
 * the map's lock, then claims the entry and sends the outcome to the waiting receiver.
 */
#include "core/zori/pending_handshakes.h"

#include "platform/panic.h"

namespace zev {

namespace {
noise::KeyPair copy_keypair(const noise::KeyPair& kp) {
  // The handshake state takes its key pair by move, while the attempt must keep its own for later
  // replays.
  return noise::KeyPair{kp.secret.clone(), kp.public_key};
}
}  // namespace

Result<InitiatorHandshake::Started, std::pair<InitiatorHandshake::StartFailure, CryptoError>>
InitiatorHandshake::start(const SecretBytes<32>& psk, const ByteArray<32>& responder_static,
                          const ByteArray<kPrologueSize>& prologue, ByteSpan payload) {
  std::shared_ptr<InitiatorHandshake> st(new InitiatorHandshake());
  st->psk_ = psk.clone();
  st->responder_static_ = responder_static;
  st->prologue_ = prologue;
  // Generated once per attempt and stored; finish could not reproduce message 1 with another key.
  st->ephemeral_ = noise::generate_keypair();
  st->payload_.assign(payload.begin(), payload.end());
  auto hs = NoiseHandshake::initiator_with_ephemeral(st->psk_, responder_static, prologue,
                                                     copy_keypair(st->ephemeral_));
  if (!hs.ok()) return err(std::make_pair(StartFailure::InitError, std::move(hs).error()));
  auto m1 = hs->write_message(payload);
  if (!m1.ok()) return err(std::make_pair(StartFailure::WriteError, std::move(m1).error()));
  // The copy kept here is what finish compares against; it must be made before the value is moved
  // out below.
  st->message1_ = *m1;
  return Started{std::move(st), std::move(m1).value()};
}

Result<SessionKeys, std::pair<InitiatorHandshake::FinishFailure, CryptoError>>
InitiatorHandshake::finish(ByteSpan message2) const {
  // Replays message 1 on a fresh state with the attempt's own ephemeral key
  // (the transcript is deterministic), then reads the reply on that copy.
  auto hs = NoiseHandshake::initiator_with_ephemeral(psk_, responder_static_, prologue_,
                                                     copy_keypair(ephemeral_));
  if (!hs.ok()) return err(std::make_pair(FinishFailure::Read, std::move(hs).error()));
  auto m1 = hs->write_message(payload_);
  // The inputs are all local and fixed, so a mismatch is a programming error and not the peer's
  // doing.
  if (!m1.ok() || *m1 != message1_) bug("initiator handshake: message 1 did not replay");
  // Only the local copy advances, so a failed read leaves the attempt ready for another reply.
  auto read = hs->read_message(message2);
  if (!read.ok()) return err(std::make_pair(FinishFailure::Read, std::move(read).error()));
  auto keys = std::move(*hs).into_session_keys();
  if (!keys.ok()) return err(std::make_pair(FinishFailure::Derive, std::move(keys).error()));
  return std::move(keys).value();
}

bool PendingHandshakes::try_register(uint64_t key, PendingHandshake entry) {
  return map_.try_insert(key, std::move(entry));
}

void PendingHandshakes::remove_if_abandoned(uint64_t key) {
  // Testing inside the removal means a newer attempt under the same key, whose receiver still
  // waits, is left alone.
  map_.remove_if(key, [](const PendingHandshake& p) { return p.done.receiver_gone(); });
}

PendingHandshakes::Completion PendingHandshakes::complete(uint32_t source_id,
                                                          uint8_t reply_hop_count,
                                                          ByteSpan message2) {
  const uint64_t key = source_id;
  // Copies the shared pointer, which keeps the attempt's state alive even if its entry is removed
  // during the derivation.
  auto state = map_.with(key, [](const PendingHandshake& p) { return p.state; });
  if (!state) return Completion::NoEntry;
  // The key derivation runs outside the shard lock.
  auto keys = (*state)->finish(message2);
  // The entry stays registered after a read failure, so a later valid reply can still complete it.
  if (!keys.ok() && keys.error().first == InitiatorHandshake::FinishFailure::Read) {
    return Completion::ReadFailed;
  }
  // The key may have passed to a new attempt meanwhile, so the state pointer is compared. Of two
  // valid replies, only the one that removes the entry delivers.
  auto entry = map_.remove_if(key, [&](const PendingHandshake& p) { return p.state == *state; });
  if (!entry) return Completion::NoEntry;  // the attempt ended or another reply won
  if (keys.ok()) {
    HandshakeCompletion c;
    // Copied before the next line moves the keys away.
    c.handshake_hash = keys->handshake_hash;
    c.keys = std::move(keys).value();
    c.reply_hop_count = reply_hop_count;
    (void)entry->done.send(HandshakeOutcome(std::move(c)));
  } else {
    (void)entry->done.send(HandshakeOutcome(err(std::move(keys).error().second)));
  }
  // Also returned when key derivation failed: the receiver then gets the CryptoError and the
  // attempt is over.
  return Completion::Delivered;
}

}  // namespace zev

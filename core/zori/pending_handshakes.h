// Handshakes this node initiated and still waits on, keyed by the low 32
// bits of the peer's id (the value the peer's reply carries as routing
// source id). The connect path registers an attempt; the inbound path hands
// message 2 to complete().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/sharded_map.h"
#include "wire/crypto_error.h"
#include "wire/noise.h"
#include "wire/session_keys.h"

namespace zev {

struct HandshakeCompletion {
  ByteArray<32> handshake_hash{};
  SessionKeys keys;
  uint8_t reply_hop_count = 0;  // hop count of the routing header that carried message 2
};

using HandshakeOutcome = Result<HandshakeCompletion, CryptoError>;

// The initiator's half of one NKpsk0 attempt after message 1. Reading the
// reply never spends the state: a datagram that fails to read as message 2
// (a forgery naming the peer's id, a stale reply) leaves the attempt waiting
// for the real one.
class InitiatorHandshake {
 public:
  struct Started;
  // Writes message 1 with `payload`. Errors: building the initiator
  // (InitError) or writing the message (WriteError).
  enum class StartFailure { InitError, WriteError };
  static Result<Started, std::pair<StartFailure, CryptoError>> start(
      const SecretBytes<32>& psk, const ByteArray<32>& responder_static,
      const ByteArray<kPrologueSize>& prologue, ByteSpan payload);

  // Reads message 2 and derives the session keys. Read failures leave this
  // state as it was; a derivation failure ends the attempt.
  enum class FinishFailure { Read, Derive };
  Result<SessionKeys, std::pair<FinishFailure, CryptoError>> finish(ByteSpan message2) const;

 private:
  InitiatorHandshake() = default;

  SecretBytes<32> psk_;
  ByteArray<32> responder_static_{};
  ByteArray<kPrologueSize> prologue_{};
  noise::KeyPair ephemeral_;
  Bytes payload_;
  Bytes message1_;
};

struct InitiatorHandshake::Started {
  std::shared_ptr<const InitiatorHandshake> state;
  Bytes message1;
};

struct PendingHandshake {
  std::shared_ptr<const InitiatorHandshake> state;
  OneshotSender<HandshakeOutcome> done;
};

class PendingHandshakes {
 public:
  static uint64_t key_of(NodeId peer) { return peer & 0xFFFFFFFFu; }

  // Registers an attempt under the key's shard lock; false (and `entry`
  // dropped) when another attempt with the same key is in flight.
  bool try_register(uint64_t key, PendingHandshake entry);
  // Removes the key's entry only when its attempt has gone (its receiving
  // end is closed), so a newer attempt's entry is never removed.
  void remove_if_abandoned(uint64_t key);

  enum class Completion {
    NoEntry,     // no attempt waits for this source id
    Delivered,   // the attempt got its keys (or the derivation error)
    ReadFailed,  // not a valid message 2 for the waiting attempt; it keeps waiting
  };
  // Message 2 arrived behind a routing header from `source_id`.
  Completion complete(uint32_t source_id, uint8_t reply_hop_count, ByteSpan message2);

  bool contains(uint64_t key) const { return map_.contains(key); }
  size_t size() const { return map_.size(); }

 private:
  ShardedMap<uint64_t, PendingHandshake> map_;
};

}  // namespace zev

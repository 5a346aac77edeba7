// Admission of delegated tool invocations: the caller presents a token chain
// rooted at the owner this provider trusts and signs every invocation with
// the chain leaf's key. Cheap checks (decoding, envelope, time window, leaf
// signature) come before the revocation store and the chain verification.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>

#include "core/channels/token_chain.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kDelegationChannel = "zez.mcp.capability-invoke";
inline constexpr std::string_view kInvokeLabel = "zez-mcp-invoke-v1";
inline constexpr size_t kDelegationEnvelopeSize = 80;
inline constexpr size_t kMaxReplayEntries = 100'000;

struct DelegationError {
  enum class Kind : uint8_t {
    MalformedChain,
    MalformedEnvelope,
    TimestampOutOfWindow,
    SignatureInvalid,
    Replayed,
    ChainRejected,  // detail: the TokenError name, or why the store is refused
  };
  Kind kind = Kind::MalformedChain;
  std::string detail;

  std::string message() const;
  friend bool operator==(const DelegationError&, const DelegationError&) = default;
};

// What the leaf signs, 41 + tool + body bytes:
//   size  field (little-endian)
//   17    "zez-mcp-invoke-v1"
//   4+t   u32 t, tool name
//   4+b   u32 b, request body
//   8     timestamp (unix seconds), as in the envelope
//   8     nonce, as in the envelope
Bytes delegation_invoke_message(std::string_view tool, ByteSpan body, uint64_t timestamp,
                                uint64_t nonce);

// Envelope ("zez-delegation-sig"), exactly 80 bytes:
//   offset size field (little-endian)
//        0    8 timestamp
//        8    8 nonce
//       16   64 Ed25519 signature by the leaf over the invoke message
struct DelegationEnvelope {
  uint64_t timestamp = 0;
  uint64_t nonce = 0;
  Signature signature{};

  Bytes encode() const;
  // Anything but exactly 80 bytes is nullopt.
  static std::optional<DelegationEnvelope> decode(ByteSpan bytes);

  friend bool operator==(const DelegationEnvelope&, const DelegationEnvelope&) = default;
};

// The two header values of one delegated call.
struct DelegatedCall {
  Bytes chain;     // "zez-delegation"
  Bytes envelope;  // "zez-delegation-sig"
};

// The caller's side: a token chain from an owner root down to the leaf that
// signs each call, every link granting subscribe on the delegation channel.
struct DelegationChain {
  TokenChain tokens;

  // The root's link to `subject`, which may hand on `depth` further links.
  static Result<DelegationChain, TokenError> issue(const EntityKeypair& root, const EntityId& subject,
                                                   uint8_t depth, uint64_t ttl_secs, uint64_t now,
                                                   uint32_t generation = 0);
  // One more link, signed by the current leaf, to `subject`.
  Status<TokenError> extend(const EntityKeypair& leaf_key, const EntityId& subject, uint64_t now);

  const EntityId& leaf() const { return tokens.links.back().subject; }
  Bytes encode() const { return tokens.encode(); }
  // One call of `tool` with `body`, signed by the leaf's key.
  DelegatedCall sign_call(const EntityKeypair& leaf_key, std::string_view tool, ByteSpan body,
                          uint64_t timestamp, uint64_t nonce) const;
};

ChannelHash delegation_channel_hash();

// One per provider process, shared by its concurrent invoke handlers.
class DelegationGate {
 public:
  using OnAdmit = std::function<void(std::string tool, const EntityId& leaf, const EntityId& root)>;
  using Warn = std::function<void(const std::string& line)>;

  DelegationGate(const EntityId& root, const Clock& clock);

  // Set before the gate is shared. Absent store: none is read.
  void set_revocation_store(std::optional<std::string> path) { store_path_ = std::move(path); }
  void set_on_admit(OnAdmit f) { on_admit_ = std::move(f); }
  // Where the store's warning line goes (standard error by default).
  void set_warn(Warn f) { warn_ = std::move(f); }

  // The leaf on admission. A store that exists but cannot be read cleanly
  // refuses every call (ChainRejected "revocation store unreadable") until it
  // does; a missing store is silent. Floors only ever rise.
  Result<EntityId, DelegationError> verify(std::string_view tool, ByteSpan body, ByteSpan chain,
                                           ByteSpan envelope);

  const TokenRevocations& revocations() const { return revocations_; }
  size_t replay_entries() const;

  uint64_t token_skew_secs = 5;
  uint64_t envelope_window_secs = 60;
  size_t replay_capacity = kMaxReplayEntries;

 private:
  struct ReplayKey {
    ByteArray<32> leaf{};
    uint64_t nonce = 0;
    friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
  };
  struct ReplayKeyHash {
    size_t operator()(const ReplayKey& k) const;
  };
  // What a stat of the store showed when it last parsed cleanly.
  struct StoreIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    friend bool operator==(const StoreIdentity&, const StoreIdentity&) = default;
  };

  Status<DelegationError> load_store();
  Status<DelegationError> admit_nonce(const EntityId& leaf, uint64_t nonce, uint64_t now);

  EntityId root_;
  const Clock* clock_;
  std::optional<std::string> store_path_;
  TokenRevocations revocations_;
  OnAdmit on_admit_;
  Warn warn_;

  std::mutex store_mu_;
  std::optional<StoreIdentity> store_seen_;

  mutable std::mutex replay_mu_;
  std::unordered_map<ReplayKey, uint64_t, ReplayKeyHash> replay_;
  std::multimap<uint64_t, ReplayKey> replay_by_expiry_;
};

}  // namespace zev

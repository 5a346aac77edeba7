/*
 * Builds, signs and admits delegated tool calls. A caller grows a token chain from an owner's key,
 * then signs the tool name, body, timestamp and nonce with the leaf's key. The gate decodes both
 * parts, rebuilds the same message, and checks time and signature before it refreshes revocations
 * from disk, verifies the chain and records the nonce. Revocation floors and the replay table
 * persist across calls, with separate mutexes guarding store loading and nonce admission.
 */
#include "core/identity/delegation_gate.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include "core/identity/delegation_revocations.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/saturating.h"

namespace zev {

namespace {

void append_gate_u32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  le::store32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_gate_u64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  le::store64(b, v);
  out.insert(out.end(), b, b + 8);
}

void warn_gate_to_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

std::string DelegationError::message() const {
  switch (kind) {
    case Kind::MalformedChain: return "malformed delegation chain";
    case Kind::MalformedEnvelope: return "malformed delegation signature envelope";
    case Kind::TimestampOutOfWindow:
      return "delegation signature timestamp outside the accepted window";
    case Kind::SignatureInvalid: return "delegation signature does not verify against the chain leaf";
    case Kind::Replayed: return "delegation nonce already seen (replay)";
    case Kind::ChainRejected: return "delegation chain does not verify: " + detail;
  }
  // Reached only when kind holds a value outside the enum, since the switch covers each
  // enumerator.
  return "malformed delegation chain";
}

Bytes delegation_invoke_message(std::string_view tool, ByteSpan body, uint64_t timestamp,
                                uint64_t nonce) {
  Bytes out;
  // The fixed part is 17 label bytes, two 4-byte lengths and two 8-byte integers: 17 + 8 + 16 =
  // 41.
  out.reserve(41 + tool.size() + body.size());
  const ByteSpan label = as_bytes(kInvokeLabel);
  out.insert(out.end(), label.begin(), label.end());
  // The length prefixes fix where the name ends and the body starts, so tool "ab" with body "c"
  // and tool "a" with body "bc" give different messages.
  append_gate_u32(out, static_cast<uint32_t>(tool.size()));
  const ByteSpan name = as_bytes(tool);
  out.insert(out.end(), name.begin(), name.end());
  append_gate_u32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  append_gate_u64(out, timestamp);
  append_gate_u64(out, nonce);
  return out;
}

Bytes DelegationEnvelope::encode() const {
  Bytes out;
  out.reserve(kDelegationEnvelopeSize);
  append_gate_u64(out, timestamp);
  append_gate_u64(out, nonce);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<DelegationEnvelope> DelegationEnvelope::decode(ByteSpan bytes) {
  // The exact size makes the fixed offsets below valid and leaves 80 - 16 = 64 bytes for the
  // signature.
  if (bytes.size() != kDelegationEnvelopeSize) return std::nullopt;
  DelegationEnvelope e;
  e.timestamp = le::load64(bytes.data());
  e.nonce = le::load64(bytes.data() + 8);
  std::copy(bytes.begin() + 16, bytes.end(), e.signature.begin());
  return e;
}

ChannelHash delegation_channel_hash() {
  // Computed once on first use; initialization of a function-local static is thread-safe, so
  // concurrent handlers may call this.
  static const ChannelHash hash = [] {
    auto channel = ChannelName::create(kDelegationChannel);
    if (!channel) bug("the delegation channel name does not validate");
    return channel_hash(*channel);
  }();
  return hash;
}

Result<DelegationChain, TokenError> DelegationChain::issue(const EntityKeypair& root, const EntityId& subject,
                                                           uint8_t depth, uint64_t ttl_secs, uint64_t now,
                                                           uint32_t generation) {
  const uint32_t rights = kRightSubscribe | (depth > 0 ? kRightDelegate : 0);
  ZEV_TRY_ASSIGN(PermissionToken first, PermissionToken::issue(root, subject, delegation_channel_hash(), rights,
                                                               generation, depth, ttl_secs, now));
  DelegationChain chain;
  chain.tokens.links.push_back(std::move(first));
  return chain;
}

Status<TokenError> DelegationChain::extend(const EntityKeypair& leaf_key, const EntityId& subject, uint64_t now) {
  // An empty chain has no parent link to delegate from.
  if (tokens.links.empty()) return err(TokenError::InvalidFormat);
  if (tokens.links.size() >= kMaxChainLinks) return err(TokenError::DelegationExhausted);
  const PermissionToken& parent = tokens.links.back();
  // A link that may not hand on further does not carry the right to.
  const uint32_t wanted = kRightSubscribe | (parent.depth > 1 ? kRightDelegate : 0);
  ZEV_TRY_ASSIGN(PermissionToken next, PermissionToken::delegate(parent, leaf_key, subject, wanted, now));
  tokens.links.push_back(std::move(next));
  return {};
}

DelegatedCall DelegationChain::sign_call(const EntityKeypair& leaf_key, std::string_view tool, ByteSpan body,
                                         uint64_t timestamp, uint64_t nonce) const {
  // Timestamp and nonce go into both the signed message and the envelope, because verify()
  // rebuilds the message from the envelope's copies. Changing either one afterwards breaks the
  // signature.
  DelegationEnvelope e{timestamp, nonce, leaf_key.sign(delegation_invoke_message(tool, body, timestamp, nonce))};
  return DelegatedCall{encode(), e.encode()};
}

size_t DelegationGate::ReplayKeyHash::operator()(const ReplayKey& k) const {
  // The leaf is a public key: its bytes are already well mixed.
  return static_cast<size_t>(le::load64(k.leaf.data()) ^ (k.nonce * 0x9E3779B97F4A7C15ull));
}

// Only the clock's address is kept, so the clock must outlive the gate.
DelegationGate::DelegationGate(const EntityId& root, const Clock& clock)
    : root_(root), clock_(&clock), warn_(warn_gate_to_stderr) {}

size_t DelegationGate::replay_entries() const {
  std::lock_guard lock(replay_mu_);
  return replay_.size();
}

Status<DelegationError> DelegationGate::load_store() {
  if (!store_path_) return {};
  std::lock_guard lock(store_mu_);
  struct stat st {};
  if (::stat(store_path_->c_str(), &st) != 0 && errno == ENOENT) {
    // Forgetting the identity makes a store that appears later be read. Floors already merged stay
    // in force.
    store_seen_.reset();
    return {};
  }
  // Writers replace the store by rename: the same inode, size and mtime mean
  // the same content as the last clean read.
  const StoreIdentity seen{st.st_dev, st.st_ino, st.st_size,
                           static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                               st.st_mtim.tv_nsec};
  if (store_seen_ && *store_seen_ == seen) return {};
  // Cleared before the read, so a failed read cannot leave an old identity that would let the next
  // call skip the store.
  store_seen_.reset();
  auto floors = read_revocation_store(*store_path_);
  if (!floors) {
    if (warn_) {
      warn_("zev-edev wrap: revocation store unreadable (" + floors.error().message() +
            "); refusing delegated calls until it reads cleanly");
    }
    return err(DelegationError{DelegationError::Kind::ChainRejected,
                               "revocation store unreadable"});
  }
  if (!*floors) return {};  // removed between the stat and the read
  for (const auto& [id, floor] : **floors) {
    revocations_.raise_floor(id, floor);
    // The highest floor doubles as the mark of a revoked subject: RevocationFile::to_floors()
    // folds the revoked_subjects list into that value, so it has to be unfolded here.
    if (floor == kRevokedSubjectFloor) revocations_.revoke_subject(id);
  }
  // This identity was taken before the read. If the store is replaced in between, the next stat
  // differs from it and the file is read again.
  store_seen_ = seen;
  return {};
}

Status<DelegationError> DelegationGate::admit_nonce(const EntityId& leaf, uint64_t nonce,
                                                    uint64_t now) {
  // One lock spans lookup and insertion, so of two concurrent calls with the same leaf and nonce
  // only one is admitted.
  std::lock_guard lock(replay_mu_);
  // Expiry order makes the sweep cost what it removes.
  while (!replay_by_expiry_.empty() && replay_by_expiry_.begin()->first <= now) {
    replay_.erase(replay_by_expiry_.begin()->second);
    replay_by_expiry_.erase(replay_by_expiry_.begin());
  }
  const ReplayKey key{leaf.bytes, nonce};
  // A full table refuses new nonces, also as Replayed, rather than evicting live entries, which
  // would let their calls be repeated.
  if (replay_.contains(key) || replay_.size() >= replay_capacity) {
    return err(DelegationError{DelegationError::Kind::Replayed, {}});
  }
  // An envelope may be stamped one window ahead and stays acceptable until one window past its
  // stamp. With a window of 60 admitted at 1000, the stamp can be 1060 and pass until 1120; the
  // entry expires at 1121, just after that.
  const uint64_t expiry =
      saturating_add(now, saturating_add(saturating_add(envelope_window_secs, envelope_window_secs), 1));
  // Both containers must change together, since the sweep finds entries to erase through the
  // expiry map.
  replay_.emplace(key, expiry);
  replay_by_expiry_.emplace(expiry, key);
  return {};
}

Result<EntityId, DelegationError> DelegationGate::verify(std::string_view tool, ByteSpan body,
                                                         ByteSpan chain_bytes, ByteSpan envelope) {
  using Kind = DelegationError::Kind;
  auto chain = TokenChain::decode(chain_bytes);
  if (!chain) return err(DelegationError{Kind::MalformedChain, {}});
  const std::optional<DelegationEnvelope> sig = DelegationEnvelope::decode(envelope);
  if (!sig) return err(DelegationError{Kind::MalformedEnvelope, {}});
  const uint64_t timestamp = sig->timestamp;
  const uint64_t nonce = sig->nonce;

  const uint64_t now = unix_secs(clock_->wall_now());
  // Clamped at zero because the subtraction is unsigned. With now 1000 and a window of 60, stamps
  // from 940 to 1060 pass, both ends included.
  const uint64_t earliest = now > envelope_window_secs ? now - envelope_window_secs : 0;
  const uint64_t latest = saturating_add(now, envelope_window_secs);
  if (timestamp < earliest || timestamp > latest) {
    return err(DelegationError{Kind::TimestampOutOfWindow, {}});
  }

  const EntityId leaf = chain->links.back().subject;
  const Bytes message = delegation_invoke_message(tool, body, timestamp, nonce);
  // The leaf comes from a chain not yet verified, so this proves only that the caller holds that
  // leaf's key; the chain check below ties the leaf to the root.
  if (!leaf.verify_bytes(message, sig->signature).ok()) {
    return err(DelegationError{Kind::SignatureInvalid, {}});
  }

  ZEV_TRY(load_store());

  const ByteArray<32> roots[] = {root_.bytes};
  auto verified = chain->verify(kRightSubscribe, delegation_channel_hash(), leaf, roots, revocations_,
                                token_skew_secs, true, now);
  if (!verified) {
    return err(DelegationError{Kind::ChainRejected, std::string(token_error_name(verified.error()))});
  }

  // Recorded last, so a call refused by an earlier check uses up neither its nonce nor a table
  // slot.
  ZEV_TRY(admit_nonce(leaf, nonce, now));
  // Runs on the calling thread with neither gate mutex held, and may run concurrently for
  // different calls.
  if (on_admit_) on_admit_(std::string(tool), leaf, root_);
  return leaf;
}

}  // namespace zev

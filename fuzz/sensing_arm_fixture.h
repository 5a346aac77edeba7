// The node both sensing arm targets feed, and the input layout the seed
// generator writes. Node N is a provider whose owner root is registrant R's
// identity; P is an upstream provider, pinned; U is not pinned; T is pinned
// but throttled. P and R belong to N's org, and the owner-root switch is on,
// so a claim from P is believed and one from T is not.
//
// An input is a run of operations: a head byte (bits 0-1 the sender P, R, U,
// T; bits 2-3 the stream 0x0C03, 0x10C03, 0x1C03, 0x0C02), a u16 of
// milliseconds the clock moves first, a count byte (events: count % 4 + 1),
// then each event as a u16 length and its bytes.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "fuzz/fuzz_support.h"

namespace zev::fuzz {

inline const EntityKeypairHandle& sensing_keypair(uint8_t seed) {
  static std::map<uint8_t, EntityKeypairHandle> keys;
  auto it = keys.find(seed);
  if (it == keys.end()) {
    ByteArray<32> secret{};
    secret.fill(seed);
    it = keys.emplace(seed, make_keypair_handle(EntityKeypair::from_secret(secret))).first;
  }
  return it->second;
}

inline constexpr uint8_t kSensingNodeSeed = 0x31;
inline constexpr std::array<uint8_t, 4> kSensingPeerSeeds{0xA7, 0xB8, 0xC9, 0xDA};  // P, R, U, T
inline constexpr std::array<StreamId, 4> kSensingStreams{0x0C03, 0x10C03, 0x1C03, 0x0C02};
enum SensingPeer : uint8_t { kPeerP = 0, kPeerR = 1, kPeerU = 2, kPeerT = 3 };

inline NodeId sensing_peer(uint8_t index) { return sensing_keypair(kSensingPeerSeeds[index & 3])->node_id(); }
inline NodeId sensing_node() { return sensing_keypair(kSensingNodeSeed)->node_id(); }
inline ByteArray<32> sensing_owner_root() { return sensing_keypair(kSensingPeerSeeds[kPeerR])->entity_id().bytes; }

// The interest P serves, held at N by R.
inline SensingInterest sensing_fuzz_interest() {
  SensingInterest i;
  i.capability = "room.temperature";
  i.constraints.entries["unit"] = "C";
  i.selector = SensingSelector::of_node(sensing_peer(kPeerP));
  i.audience = sensing_owner_root();
  return i;
}

struct SensingSent {
  NodeId dest = 0;
  StreamId stream = 0;
  SubprotocolId subprotocol = 0;
  Bytes payload;
};

class SensingFuzzPort final : public SensingPort {
 public:
  SensingFuzzPort() {
    for (uint8_t p : {kPeerP, kPeerR, kPeerT}) {
      pins_[sensing_peer(p)] = sensing_keypair(kSensingPeerSeeds[p])->entity_id();
    }
  }
  std::optional<EntityId> pinned_entity(NodeId peer) const override {
    auto it = pins_.find(peer);
    if (it == pins_.end()) return std::nullopt;
    return it->second;
  }
  bool auth_throttled(NodeId peer) override { return peer == sensing_peer(kPeerT); }
  std::optional<ByteArray<32>> adopted_org() const override { return org(); }
  bool peer_in_org(NodeId peer, const ByteArray<32>& o) const override {
    return o == org() && (peer == sensing_peer(kPeerP) || peer == sensing_peer(kPeerR));
  }
  void send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override {
    sent.push_back({dest, stream, subprotocol, Bytes(payload.begin(), payload.end())});
  }

  std::vector<SensingSent> sent;

 private:
  static ByteArray<32> org() {
    ByteArray<32> o{};
    o.fill(0x0C);
    return o;
  }
  std::map<NodeId, EntityId> pins_;
};

struct SensingFuzzNode {
  std::shared_ptr<SensingFuzzPort> port = std::make_shared<SensingFuzzPort>();
  std::shared_ptr<SensingState> state;
  Instant now = Instant{} + std::chrono::hours(6);

  SensingFuzzNode() {
    SensingSettings s;
    s.node_id = sensing_node();
    s.enabled = true;
    s.owner_root = sensing_owner_root();
    s.owner_root_switch = true;
    state = std::make_shared<SensingState>(s, sensing_keypair(kSensingNodeSeed), port,
                                           ProviderSettings{WideDuration::from_millis(500), 1'700'000'000});
  }
};

// One operation of an input.
struct SensingOp {
  uint8_t sender = 0;  // index into kSensingPeerSeeds
  StreamId stream = 0;
  std::vector<ByteSpan> events;
};

// Reads the next operation and moves the node's clock; false at the end.
inline bool next_sensing_op(FuzzInput& in, SensingFuzzNode& node, SensingOp& op) {
  if (in.left() < 4) return false;
  const uint8_t head = in.u8();
  node.now += std::chrono::milliseconds(in.u16());
  op.sender = head & 3;
  op.stream = kSensingStreams[(head >> 2) & 3];
  op.events.clear();
  const int count = in.u8() % 4 + 1;
  for (int i = 0; i < count && in.left() > 0; ++i) op.events.push_back(in.part());
  return true;
}

// Writes one operation in the input layout.
inline void put_sensing_op(FuzzInputWriter& out, uint8_t sender, uint8_t stream_index, uint16_t advance_ms,
                           const std::vector<Bytes>& events) {
  out.u8(static_cast<uint8_t>((sender & 3) | ((stream_index & 3) << 2)));
  out.u16(advance_ms);
  out.u8(static_cast<uint8_t>(events.size() - 1));
  for (const Bytes& e : events) out.part(e);
}

struct SensingSeed {
  std::string target;
  std::string name;
  Bytes bytes;
};

// The seed runs of both targets.
inline std::vector<SensingSeed> sensing_arm_seeds() {
  std::vector<SensingSeed> out;
  auto seed = [&](std::string target, std::string name, const Bytes& bytes) {
    out.push_back({std::move(target), std::move(name), bytes});
  };
  const NodeId n = sensing_node(), p = sensing_peer(kPeerP);
  SensingInterest own = sensing_fuzz_interest();
  own.selector = SensingSelector::of_node(n);
  const SensingInterest upstream = sensing_fuzz_interest();
  auto registration = [](const SensingInterest& i, NodeId provider, uint64_t interval_ms) {
    return *SensingFrame::provider_registration(i, provider, WideDuration::from_millis(interval_ms),
                                               WideDuration::from_secs(30))
                .encode();
  };
  const Bytes to_node = registration(own, n, 1000);
  const uint8_t kRegistrationStream = 3;
  {
    FuzzInputWriter w;
    put_sensing_op(w, kPeerR, kRegistrationStream, 0, {to_node});
    put_sensing_op(w, kPeerR, kRegistrationStream, 200, {to_node});
    put_sensing_op(w, kPeerR, kRegistrationStream, 10, {*SensingFrame::release_of(own.digest(), n).encode()});
    seed("sensing_registration_arm", "provider_renew_release", w.bytes());
  }
  {
    FuzzInputWriter w;
    put_sensing_op(w, kPeerR, kRegistrationStream, 0, {registration(upstream, p, 1000)});
    put_sensing_op(w, kPeerR, kRegistrationStream, 50, {registration(upstream, p, 2000)});
    seed("sensing_registration_arm", "relay", w.bytes());
  }
  {
    FuzzInputWriter w;
    put_sensing_op(w, kPeerP, kRegistrationStream, 0, {to_node});
    put_sensing_op(w, kPeerT, kRegistrationStream, 0, {to_node});
    put_sensing_op(w, kPeerU, kRegistrationStream, 0, {to_node});
    seed("sensing_registration_arm", "claims_and_strangers", w.bytes());
  }
  {
    FuzzInputWriter w;
    put_sensing_op(w, kPeerR, kRegistrationStream, 0, {registration(own, n, 100), registration(own, n, 100)});
    seed("sensing_registration_arm", "below_floor", w.bytes());
  }

  SensingAttestation a;
  a.interest_digest = upstream.digest();
  a.origin = p;
  a.incarnation = 1'700'000'000'000'000'000ull;
  a.capability = upstream.capability;
  a.kind = {0, 0};
  a.cadence = WideDuration::from_millis(5);
  a.floor = WideDuration::from_millis(500);
  a.root = upstream.audience;
  const EntityKeypair& signer = *sensing_keypair(kSensingPeerSeeds[kPeerP]);
  auto signed_at = [&](SensingAttestation x, uint64_t seq) {
    x.seq = seq;
    return *sign_attestation(signer, std::move(x))->encode();
  };
  {
    FuzzInputWriter w;
    put_sensing_op(w, kPeerP, 0, 0, {signed_at(a, 1)});
    put_sensing_op(w, kPeerP, 0, 1000, {signed_at(a, 2)});
    put_sensing_op(w, kPeerP, 1, 10, {signed_at(a, 2)});
    put_sensing_op(w, kPeerU, 0, 1000, {signed_at(a, 3)});
    put_sensing_op(w, kPeerT, 0, 0, {signed_at(a, 4)});
    seed("sensing_attestation_arm", "observations", w.bytes());
  }
  {
    SensingAttestation changed = a;
    changed.cadence = WideDuration::from_millis(9);
    FuzzInputWriter w;
    put_sensing_op(w, kPeerP, 0, 0, {signed_at(a, 5), signed_at(changed, 5)});
    seed("sensing_attestation_arm", "equivocation", w.bytes());
  }
  {
    SensingAttestation beat = a;
    beat.status = 2;
    beat.kind = {AttestationKind::kRefusalBeat, 0};
    beat.cadence.reset();
    beat.floor = WideDuration::from_secs(2);
    FuzzInputWriter w;
    put_sensing_op(w, kPeerP, 0, 0, {signed_at(beat, 1)});
    put_sensing_op(w, kPeerP, 2, 0, {signed_at(a, 2)});
    seed("sensing_attestation_arm", "refusal_beat", w.bytes());
  }
  return out;
}

}  // namespace zev::fuzz

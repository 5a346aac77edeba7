// Several nodes' sensing states joined by an in-memory link: a frame one
// state sends is queued and handed to the receiving state's intake when the
// test flushes, so a whole registration and delivery chain runs on one
// thread, on the test's instants.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/identity/entity.h"
#include "core/sensing/sensing_state.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev::testing {

struct SentFrame {
  NodeId from = 0;
  NodeId dest = 0;
  StreamId stream = 0;
  SubprotocolId subprotocol = 0;
  Bytes payload;
  bool ordered = false;  // through the ordered org egress
};

class SensingMesh;

class MeshPort final : public SensingPort {
 public:
  MeshPort(SensingMesh& mesh, NodeId self) : mesh_(mesh), self_(self) {}

  std::optional<EntityId> pinned_entity(NodeId peer) const override;
  bool auth_throttled(NodeId peer) override { return throttled.contains(peer); }
  void record_auth_failure(NodeId peer) override { ++auth_failures[peer]; }
  void clear_auth_failures(NodeId peer) override { auth_failures.erase(peer); }
  std::optional<ByteArray<32>> adopted_org() const override { return org; }
  bool peer_in_org(NodeId peer, const ByteArray<32>& o) const override {
    return org_members.contains(peer) && org && *org == o;
  }
  void send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override;
  std::shared_ptr<NodeOrgState> org_state() const override {
    if (on_org_state) on_org_state();
    return authority;
  }
  uint64_t unix_now() const override { return wall_secs; }
  void send_ordered(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) override;
  std::vector<ProviderCandidate> provider_candidates(const std::string& capability) const override {
    std::lock_guard lock(candidates_mu);
    auto it = candidates.find(capability);
    return it == candidates.end() ? std::vector<ProviderCandidate>{} : it->second;
  }
  void set_candidates(const std::string& capability, std::vector<ProviderCandidate> c) {
    std::lock_guard lock(candidates_mu);
    candidates[capability] = std::move(c);
  }

  std::map<NodeId, EntityId> pins;
  std::shared_ptr<NodeOrgState> authority;  // what org-derived leases are authored under
  std::function<void()> on_org_state;        // run at each read of the authority
  uint64_t wall_secs = 0;
  std::set<NodeId> throttled;
  std::map<NodeId, int> auth_failures;
  std::optional<ByteArray<32>> org;
  std::set<NodeId> org_members;
  // What the leader resolves a capability to.
  mutable std::mutex candidates_mu;
  std::map<std::string, std::vector<ProviderCandidate>> candidates;

 private:
  SensingMesh& mesh_;
  NodeId self_;
};

struct MeshNode {
  EntityKeypairHandle keypair;
  std::shared_ptr<MeshPort> port;
  std::shared_ptr<SensingState> state;
  NodeId id() const { return keypair->node_id(); }
};

// Node settings for a mesh: sensing on, the owner root everyone's, the
// owner-root switch on.
SensingSettings mesh_settings(NodeId self, const ByteArray<32>& owner_root);

class SensingMesh {
 public:
  // A node from a one-byte seed; a provider when `provider` is given.
  MeshNode& add(uint8_t seed, const ByteArray<32>& owner_root, std::optional<ProviderSettings> provider = {},
                std::optional<WideDuration> leader_ttl_ceiling = {});
  // Replaces a node's state (a restart), keeping its keys and port.
  MeshNode& restart(NodeId id, std::optional<ProviderSettings> provider);
  // Every node pins every other and shares one org.
  void pin_all();
  MeshNode& node(NodeId id) { return nodes_.at(id); }

  // Hands queued frames to their receivers until none is left; returns them.
  std::vector<SentFrame> flush(Instant now);
  // Thread-safe: intakes may send from several threads.
  void enqueue(SentFrame f);
  // Frames that were sent and not yet flushed.
  std::vector<SentFrame> queued() const;
  void drop_queued();

 private:
  std::map<NodeId, MeshNode> nodes_;
  mutable std::mutex queue_mu_;
  std::vector<SentFrame> queue_;
};

// Makes the node a member of org `org_seed` (the org keys of the org tests)
// with `generation`, valid for an hour from kOrgNow, with a floor store in
// memory; its port adopts that org and reads kOrgNow + 10 as the time.
std::shared_ptr<NodeOrgState> give_org_authority(MeshNode& n, uint8_t org_seed, uint32_t generation = 3);

// An interest in `capability` served by `provider`, scoped to `audience`.
SensingInterest mesh_interest(std::string capability, NodeId provider, const ByteArray<32>& audience);
SensingKey mesh_key(const SensingInterest& interest, NodeId provider);
// The encoded form-1 registration.
Bytes registration_bytes(const SensingInterest& interest, NodeId provider, WideDuration interval, WideDuration ttl);

// Frames of one subprotocol sent to `dest`.
std::vector<SentFrame> frames_to(const std::vector<SentFrame>& frames, NodeId dest, SubprotocolId subprotocol);

}  // namespace zev::testing

/*
 * Runs several sensing nodes in one process without a network. Each node has a SensingState and a
 * port; whatever the port sends goes into one queue shared by the mesh, and nothing is delivered
 * until flush hands the frames to the receivers' intake functions. Nodes are added first and then
 * pinned to each other, since pinning covers only the nodes present at that moment. The free
 * functions build org credentials, interests and encoded registrations, and filter the delivered
 * frames.
 */
#include "tests/core/sensing/sensing_mesh_support.h"

#include <mutex>
#include <span>

#include "core/sensing/attestation_intake.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/org/node_org_state.h"
#include "core/org/org_support.h"

namespace zev::testing {

std::optional<EntityId> MeshPort::pinned_entity(NodeId peer) const {
  auto it = pins.find(peer);
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

void MeshPort::send(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) {
  // The payload is copied because the frame waits in the queue after the caller's span may have
  // gone.
  mesh_.enqueue({self_, dest, stream, subprotocol, Bytes(payload.begin(), payload.end())});
}

void MeshPort::send_ordered(NodeId dest, StreamId stream, SubprotocolId subprotocol, ByteSpan payload) {
  // The trailing true marks the frame as ordered. Delivery in flush does not look at it, so both
  // kinds of send share one queue order.
  mesh_.enqueue({self_, dest, stream, subprotocol, Bytes(payload.begin(), payload.end()), true});
}

SensingSettings mesh_settings(NodeId self, const ByteArray<32>& owner_root) {
  SensingSettings s;
  s.node_id = self;
  s.enabled = true;
  s.owner_root = owner_root;
  s.owner_root_switch = true;
  return s;
}

MeshNode& SensingMesh::add(uint8_t seed, const ByteArray<32>& owner_root, std::optional<ProviderSettings> provider,
                           std::optional<WideDuration> leader_ttl_ceiling) {
  ByteArray<32> secret{};
  // The seed fixes the keypair and with it the node id, so adding the same seed again replaces the
  // earlier node.
  secret.fill(seed);
  MeshNode n;
  n.keypair = make_keypair_handle(EntityKeypair::from_secret(secret));
  n.port = std::make_shared<MeshPort>(*this, n.id());
  SensingSettings settings = mesh_settings(n.id(), owner_root);
  settings.leader_ttl_ceiling = leader_ttl_ceiling;
  n.state = std::make_shared<SensingState>(settings, n.keypair, n.port, provider);
  const NodeId id = n.id();
  return nodes_.insert_or_assign(id, std::move(n)).first->second;
}

MeshNode& SensingMesh::restart(NodeId id, std::optional<ProviderSettings> provider) {
  MeshNode& n = nodes_.at(id);
  // Settings, keypair and port carry over, so pins and org authority survive while the
  // SensingState is new. The provider settings do not carry over and must be passed again. Frames
  // already queued for this node will reach the new state.
  n.state = std::make_shared<SensingState>(n.state->settings(), n.keypair, n.port, provider);
  return n;
}

void SensingMesh::pin_all() {
  ByteArray<32> org{};
  org.fill(0x0C);
  for (auto& [id, n] : nodes_) {
    // Overwrites the org set by give_org_authority, so that function has to be called after
    // pin_all.
    n.port->org = org;
    for (auto& [other_id, other] : nodes_) {
      if (other_id == id) continue;
      n.port->pins[other_id] = other.keypair->entity_id();
      n.port->org_members.insert(other_id);
    }
  }
}

void SensingMesh::enqueue(SentFrame f) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(f));
}

std::vector<SentFrame> SensingMesh::queued() const {
  std::lock_guard lock(queue_mu_);
  return queue_;
}

void SensingMesh::drop_queued() {
  std::lock_guard lock(queue_mu_);
  queue_.clear();
}

std::vector<SentFrame> SensingMesh::flush(Instant now) {
  std::vector<SentFrame> all;
  for (;;) {
    std::vector<SentFrame> batch;
    {
      std::lock_guard lock(queue_mu_);
      // The swap empties the queue under the lock and delivery happens after its release, because
      // a handler that sends comes back through enqueue and takes the same mutex. Its replies form
      // the next batch, and the loop ends once a round produces none.
      batch.swap(queue_);
    }
    if (batch.empty()) break;
    for (SentFrame& f : batch) {
      auto it = nodes_.find(f.dest);
      // A frame for an unknown node is not delivered, yet it still appears in the returned list.
      if (it != nodes_.end()) {
        const ByteSpan event(f.payload);
        if (f.subprotocol == subprotocol::kSensingRegistration) {
          // A wall_secs of 0 means no clock was set on the port, and a fixed time is used instead.
          on_sensing_registration_payload(*it->second.state, f.from, std::span(&event, 1), now,
                                          it->second.port->wall_secs != 0 ? it->second.port->wall_secs : 1'765'000'000);
        } else if (f.subprotocol == subprotocol::kSensingAttestation) {
          on_sensing_attestation_payload(*it->second.state, f.from, f.stream, std::span(&event, 1), now);
        }
      }
      // Moved only now, since event points into f.payload while the handler runs.
      all.push_back(std::move(f));
    }
  }
  return all;
}

std::shared_ptr<NodeOrgState> give_org_authority(MeshNode& n, uint8_t org_seed, uint32_t generation) {
  const OrgId org = org_key(org_seed).org_id();
  auto cert = OrgMembershipCert::issue_at(org_key(org_seed), n.keypair->entity_id(), generation, 3600, kOrgNow);
  // A repeated call keeps the store already installed and replaces only the certificate and
  // credential around it; the first call starts with a new memory store.
  auto authority = std::make_shared<const NodeAuthority>(
      NodeAuthority{n.port->authority ? n.port->authority->installed_store() : memory_floor_store(),
                    NodeAuthorityConfig{1, org, *cert, 0}, OwnerAudienceCredential::generate(org)});
  if (!n.port->authority) n.port->authority = std::make_shared<NodeOrgState>();
  NodeOrgState& state = *n.port->authority;
  {
    // Store, authority and epoch bump change under one lock, so a reader holding it cannot see a
    // new authority with the old epoch.
    std::lock_guard lock(state.epoch.mu);
    state.set_installed_store(authority->store);
    state.set_installed_authority(authority);
    state.epoch.bump();
  }
  // Written only when they change: a re-issue racing the node's readers
  // (the concurrency tests) leaves them as they are.
  if (n.port->org != org) n.port->org = org;
  // Ten past the issue time, so inside the 3600 given to the certificate. flush then passes this
  // clock to the registration intake.
  if (n.port->wall_secs != kOrgNow + 10) n.port->wall_secs = kOrgNow + 10;
  return n.port->authority;
}

SensingInterest mesh_interest(std::string capability, NodeId provider, const ByteArray<32>& audience) {
  SensingInterest i;
  i.capability = std::move(capability);
  i.constraints.entries["region"] = "eu";
  i.selector = SensingSelector::of_node(provider);
  i.audience = audience;
  return i;
}

SensingKey mesh_key(const SensingInterest& interest, NodeId provider) {
  // The digest covers the interest as it is now, so a key made before the interest is changed no
  // longer matches it.
  return {interest.capability, interest.digest(), provider};
}

Bytes registration_bytes(const SensingInterest& interest, NodeId provider, WideDuration interval, WideDuration ttl) {
  auto bytes = SensingFrame::provider_registration(interest, provider, interval, ttl).encode();
  // A failed encode yields empty bytes, which the frame decoder refuses, so check for emptiness
  // where the reason matters.
  return bytes.ok() ? std::move(*bytes) : Bytes{};
}

// Returns copies in delivery order and ignores the sender, so frames from several nodes to dest
// come back mixed.
std::vector<SentFrame> frames_to(const std::vector<SentFrame>& frames, NodeId dest, SubprotocolId subprotocol) {
  std::vector<SentFrame> out;
  for (const SentFrame& f : frames) {
    if (f.dest == dest && f.subprotocol == subprotocol) out.push_back(f);
  }
  return out;
}

}  // namespace zev::testing

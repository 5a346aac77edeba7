/*
 * Builds real nodes on loopback for the sensing tests, either as a ready provider and consumer
 * pair or one by one into a fixture that shares one org and one owner root. Identities derive from
 * a one-byte fill, so a test can name a node's identity before the node exists. In the fixture,
 * nodes are added first, then connected, announced and pinned, since announcing and pinning as a
 * group cover just the nodes added so far.
 */
#include "sensing_org_support.h"

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_set.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/org/authority_directory.h"
#include "core/sensing/sensing_state.h"
#include "core/zori/session_tables.h"
#include "zori_test_support.h"

namespace zev::zori_test {

std::optional<SensingOutcome> SevenMsSource::sample(const SensingRequest&) {
  return SensingOutcome::sampled(WideDuration::from_millis(7));
}

RttProviderAndConsumer start_rtt_provider_and_consumer(Runtime& rt) {
  RttProviderAndConsumer out;
  // The consumer is built first because the provider's configuration takes the consumer's identity
  // as its owner root.
  auto c = build_node(rt, sensing_node_config(std::nullopt, false));
  if (!c) return out;
  auto a = build_node(rt, sensing_node_config(c->keypair()->entity_id().bytes, true));
  if (!a || !a->sensing() || !c->sensing()) {
    ADD_FAILURE() << "a sensing node was not built";
    return out;
  }
  a->sensing()->sources.register_source("rtt", std::make_shared<SevenMsSource>());
  if (!start_node(rt, a) || !start_node(rt, c)) return out;
  auto connected = rt.block_on(c->connect_via(PeerAddr::udp(a->local_addr()), a->noise_public_key(), a->node_id()));
  // The outer result is that of running the task on the runtime, the inner one that of the
  // connection itself; both must hold.
  if (!connected.ok() || !connected->ok()) {
    ADD_FAILURE() << "the consumer did not connect to the provider";
    return out;
  }
  a->session_layer()->identity_pins->pinned_entities.insert(c->node_id(), c->keypair()->entity_id());
  c->session_layer()->identity_pins->pinned_entities.insert(a->node_id(), a->keypair()->entity_id());
  out.interest.capability = "rtt";
  out.interest.selector = SensingSelector::of_node(a->node_id());
  // The audience equals the owner root given to the provider above.
  out.interest.audience = c->keypair()->entity_id().bytes;
  // The nodes are handed over last, so each early return leaves both pointers null for the caller
  // to check.
  out.a = std::move(a);
  out.c = std::move(c);
  return out;
}

namespace {

EntityKeypair keypair_of(uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return EntityKeypair::from_secret(seed);
}

}  // namespace

// Uses the same derivation as add(), so identity_of(0xA5) is the identity of the node later added
// with 0xA5.
ByteArray<32> SensingOrgNodes::identity_of(uint8_t fill) { return keypair_of(fill).entity_id().bytes; }

OrgKeypair SensingOrgNodes::org_of(uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return OrgKeypair::from_seed(seed);
}

std::shared_ptr<ZoriNode> SensingOrgNodes::add(uint8_t fill, bool provider, std::optional<WideDuration> leader_ceiling,
                                               NodeEnvironment env) {
  const EntityKeypair keypair = keypair_of(fill);
  auto cert = OrgMembershipCert::issue(org, keypair.entity_id(), 4, 3600);
  EXPECT_TRUE(cert.ok());
  if (!cert.ok()) return nullptr;
  // One directory per fill, in decimal: 0xA5 gives "authority-165". Two nodes with the same fill
  // would share it, and their identity too.
  const std::string dir = tmp / ("authority-" + std::to_string(fill));
  auto adopted = normalize_authority_directory(dir, *cert, keypair.entity_id(), 0, nullptr, nullptr);
  EXPECT_TRUE(adopted.ok());
  // Reads the root as it stands now, so a test that changes it must do so before adding nodes.
  ZoriNodeConfig c = sensing_node_config(root, provider);
  c.node_authority_dir = dir;
  c.emit_owner_cert = true;
  c.sensing_owner_root_switch = true;
  c.sensing_leader_ttl_ceiling = leader_ceiling;
  auto built = rt->block_on(ZoriNode::build(keypair_of(fill), std::move(c), std::move(env)));
  EXPECT_TRUE(built.ok() && built->ok()) << (built.ok() && !built->ok() ? built->error().message() : "");
  if (!built.ok() || !built->ok()) return nullptr;
  std::shared_ptr<ZoriNode> node = std::move(*built).value();
  EXPECT_TRUE(start_node(*rt, node));
  nodes.push_back(node);
  return node;
}

bool SensingOrgNodes::connect(ZoriNode& from, const ZoriNode& to) {
  auto r = rt->block_on(from.connect_via(PeerAddr::udp(to.local_addr()), to.noise_public_key(), to.node_id()));
  return r.ok() && r->ok();
}

bool SensingOrgNodes::announce(ZoriNode& node, const std::vector<std::string>& tags) {
  Announcer* announcer = &node.announcer();
  // Unpaced: each call goes out at once.
  announcer->reset_pacing();
  std::optional<CapabilitySet> set;
  if (!tags.empty()) {
    set.emplace();
    for (const std::string& t : tags) set->add_tag(t);
  }
  // The task gets its own copy of the set; without tags it announces with the default lifetime
  // instead.
  auto announced = rt->block_on([announcer, set]() {
    return set ? announcer->announce_set(*set) : announcer->announce_with_default_ttl();
  });
  return announced.ok() && announced->ok();
}

bool SensingOrgNodes::announce_all() {
  for (auto& n : nodes) {
    if (!announce(*n)) return false;
  }
  return true;
}

bool SensingOrgNodes::member_at(const ZoriNode& at, NodeId publisher) const {
  // False until the announcement has arrived, so callers poll this after announcing.
  auto entry = at.folds().capability->find_entry({0, publisher});
  return entry && entry->ownership && entry->ownership->org == org.org_id();
}

void SensingOrgNodes::pin_all() {
  for (auto& at : nodes) {
    for (auto& other : nodes) {
      // A node skips itself: three nodes make six pins.
      if (at != other) {
        at->session_layer()->identity_pins->pinned_entities.insert(other->node_id(), other->keypair()->entity_id());
      }
    }
  }
}

void SensingOrgNodes::TearDown() {
  // Shutdown needs the runtime, which the fixture still owns here.
  for (auto& n : nodes) shutdown_node(*rt, n);
  nodes.clear();
}

}  // namespace zev::zori_test

// An SDK handle holding a lease for its org on a provider node over a real
// session: the registration goes out as an org-bound frame through the
// ordered org egress, a forged one counts in the provider's auth-failure
// window, and dropping the handle releases the lease.
#include "sdk/sensing_lease.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/authority_directory.h"
#include "core/org/org_keypair.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace sensing_lease_test {
namespace {

class SevenMsSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override {
    return SensingOutcome::sampled(WideDuration::from_millis(7));
  }
};

SecretBytes<32> psk() {
  SecretBytes<32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = 7;
  return s;
}

TEST(SdkSensingLease, TheHandlesOrgDemandHoldsALeaseUntilTheHandleGoes) {
  auto rt = testing::make_runtime(2);
  ::zev::testing::TempDir tmp;
  ByteArray<32> org_seed;
  org_seed.fill(0x5A);
  const OrgKeypair org = OrgKeypair::from_seed(org_seed);
  ByteArray<32> other_seed;
  other_seed.fill(0x5B);
  const OrgKeypair other_org = OrgKeypair::from_seed(other_seed);
  // Each node's membership of the org, adopted from its authority directory.
  auto builder_for = [&](const EntityKeypair& keypair, uint8_t tag) {
    auto cert = OrgMembershipCert::issue(org, keypair.entity_id(), 4, 3600);
    EXPECT_TRUE(cert.ok());
    const std::string dir = tmp / ("authority-" + std::to_string(tag));
    EXPECT_TRUE(normalize_authority_directory(dir, *cert, keypair.entity_id(), 0, nullptr, nullptr).ok());
    auto b = Zori::builder("127.0.0.1:0", psk());
    EXPECT_TRUE(b.ok());
    ZoriBuilder out = std::move(b).value();
    out.node_authority_dir = dir;
    out.emit_owner_cert = true;
    out.sensing = true;
    return out;
  };
  std::array<uint8_t, kEntitySeedSize> seed_a{}, seed_c{};
  seed_a.fill(0xA6);
  seed_c.fill(0xC6);
  const EntityKeypair key_a = EntityKeypair::from_secret(seed_a);
  const EntityKeypair key_c = EntityKeypair::from_secret(seed_c);

  // Provider A: a node with a delivery period.
  auto config_a = node_config_of(builder_for(key_a, 1));
  ASSERT_TRUE(config_a.ok());
  config_a->pass_through.sensing_delivery_param = 1;
  config_a->direct_upgrade_enabled = false;
  auto built_a = rt->block_on(ZoriNode::build(key_a.clone(), std::move(*config_a)));
  ASSERT_TRUE(built_a.ok() && built_a->ok());
  std::shared_ptr<ZoriNode> a = std::move(*built_a).value();
  auto sa = a->sensing();
  ASSERT_TRUE(sa);
  sa->sources.register_source("rtt", std::make_shared<SevenMsSource>());
  auto start = [&](const std::shared_ptr<ZoriNode>& n) {
    auto r = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(n); });
    return r.ok() && r->ok();
  };
  ASSERT_TRUE(start(a));

  // Consumer C: an SDK handle.
  auto built_c = rt->block_on(Zori::build(
      builder_for(key_c, 2).with_identity(ZoriIdentity::from_seed(std::span<const uint8_t, kEntitySeedSize>(seed_c)))));
  ASSERT_TRUE(built_c.ok() && built_c->ok());
  std::optional<Zori> zori = std::move(*built_c).value();
  std::shared_ptr<ZoriNode> c = zori->node();
  ASSERT_TRUE(start(c));
  auto connected = rt->block_on(c->connect_via(PeerAddr::udp(a->local_addr()), a->noise_public_key(), a->node_id()));
  ASSERT_TRUE(connected.ok() && connected->ok());
  a->session_layer()->identity_pins->pinned_entities.insert(c->node_id(), c->keypair()->entity_id());
  c->session_layer()->identity_pins->pinned_entities.insert(a->node_id(), a->keypair()->entity_id());

  SensingInterest interest;
  interest.capability = "rtt";
  interest.selector = SensingSelector::of_node(a->node_id());
  interest.audience = org_audience(org.org_id()).bytes;
  const SensingKey key{"rtt", interest.digest(), a->node_id()};
  auto held = hold_org_sensing_lease(*zori, interest, a->node_id(), WideDuration::from_secs(1));
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(zori->org_sensing_demand()->entry_count(), 1u);
  // A admitted the org-bound registration: the row's audience is the org's,
  // and its stream runs.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard table(sa->table_mu);
    auto h = sa->table.find_holder(key, HolderId::peer(c->node_id()));
    return h && h->audience == interest.audience;
  }));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard streams(sa->streams_mu);
    return sa->streams->live_count() == 1;
  }));

  // A registration under another org's certificate counts one failure
  // against C in A's window.
  auto foreign = OrgMembershipCert::issue(other_org, c->keypair()->entity_id(), 4, 3600);
  ASSERT_TRUE(foreign.ok());
  auto forged = SensingFrame::provider_org_registration(interest, a->node_id(), WideDuration::from_secs(1),
                                                        WideDuration::from_secs(30), *foreign)
                    .encode();
  ASSERT_TRUE(forged.ok());
  c->sensing()->port().send(a->node_id(), kSensingRegistrationStream, subprotocol::kSensingRegistration, *forged);
  EXPECT_TRUE(testing::eventually([&] { return a->auth_failures()->failures(c->node_id()) == 1; }));

  // Dropping the handle releases the org's lease: A's stream ends.
  zori.reset();
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard streams(sa->streams_mu);
    return sa->streams->live_count() == 0;
  }));
  for (const auto& n : {c, a}) {
    auto stopped = rt->block_on(n->shutdown());
    ASSERT_TRUE(stopped.ok() && stopped->ok());
  }
}

}  // namespace
}  // namespace sensing_lease_test
}  // namespace zev

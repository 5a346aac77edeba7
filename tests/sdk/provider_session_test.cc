#include "sdk/provider_session.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_fold.h"
#include "core/identity/identity_proof.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "sdk/loopback_mesh_support.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;

// A provider P and a caller C, each attached to a hub A only: C knows P from
// the announcement A passed on, and from nothing else.
class ProviderSessionTest : public ::testing::Test {
 protected:
  testing::LoopbackMesh mesh_{0x3C};
  Runtime& rt() { return mesh_.runtime(); }
  std::shared_ptr<ZoriNode> start(bool advertise) {
    ZoriBuilder builder = mesh_.builder();
    builder.advertise_noise_key = advertise;
    return mesh_.start(std::move(builder));
  }
  void attach(const std::shared_ptr<ZoriNode>& from, const std::shared_ptr<ZoriNode>& hub) {
    mesh_.attach(from, hub);
  }
  void announce(Zori& z) { mesh_.announce(z, "provider-session-test"); }
};

TEST_F(ProviderSessionTest, ACallerReachesAProviderKnownOnlyThroughAPeer) {
  struct Case {
    const char* label;
    bool advertise;
    std::string error;  // empty: the session opens
  } cases[] = {
      {"announced key", true, ""},
      {"no announced key", false, "and it announced no Noise key to open one with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t p_index = mesh_.size();
    std::shared_ptr<ZoriNode> p = start(c.advertise);
    std::shared_ptr<ZoriNode> hub = start(false);
    std::shared_ptr<ZoriNode> caller = start(false);
    attach(p, hub);
    attach(caller, hub);
    announce(mesh_.at(p_index));
    const NodeId pid = p->node_id();
    ASSERT_TRUE(eventually([&] { return caller->folds().capability->entry_generation(pid).has_value(); }));
    ASSERT_FALSE(caller->peer_route_lookup(pid).has_value());
    ASSERT_FALSE(caller->session_layer()->peer_addrs->get(pid).has_value());
    if (c.advertise) {
      ASSERT_TRUE(eventually([&] { return nat_node_of(*caller).announced_noise_key_of(pid).has_value(); }));
    }

    auto opened = rt().block_on(open_provider_session(caller, pid, std::chrono::seconds(20)));
    ASSERT_TRUE(opened.ok());
    if (!c.error.empty()) {
      ASSERT_FALSE(opened->ok());
      EXPECT_NE(opened->error().find(c.error), std::string::npos) << opened->error();
      continue;
    }
    ASSERT_TRUE(opened->ok()) << opened->error();
    EXPECT_TRUE(caller->peer_route_lookup(pid).has_value());
    // The provider already knows who is calling when the step returns.
    EXPECT_EQ(p->session_layer()->identity_pins->pinned_entities.get(caller->node_id()),
              std::optional<EntityId>(caller->keypair()->entity_id()));
    // A second step finds the session and opens nothing.
    auto again = rt().block_on(open_provider_session(caller, pid, std::chrono::seconds(1)));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->ok());
  }
}

// The provider restarts: the same entity on a new port, with its Noise key
// derived as before or with a new one. The caller's session to the old
// process looks live from here; the step must not hand it back.
TEST_F(ProviderSessionTest, ARestartedProviderIsReachedOnANewSession) {
  for (bool same_noise_key : {true, false}) {
    SCOPED_TRACE(same_noise_key ? "same Noise key" : "new Noise key");
    ByteArray<32> seed;
    seed.fill(same_noise_key ? 0x41 : 0x42);
    auto noise = std::make_shared<const SecretBytes<32>>(SecretBytes<32>(seed));
    auto provider = [&](bool first) {
      ZoriIdentity id = ZoriIdentity::from_seed(seed);
      id.noise_static_key = same_noise_key || first ? noise : nullptr;
      ZoriBuilder builder = mesh_.builder(std::move(id));
      builder.advertise_noise_key = true;
      return mesh_.build_started(std::move(builder));
    };
    std::shared_ptr<ZoriNode> hub = start(false);
    std::shared_ptr<ZoriNode> caller = start(false);
    attach(caller, hub);

    Zori old = provider(true);
    const NodeId pid = old.node()->node_id();
    const ByteArray<32> old_key = old.node()->noise_public_key();
    attach(old.node(), hub);
    announce(old);
    ASSERT_TRUE(eventually([&] { return nat_node_of(*caller).announced_noise_key_of(pid) == old_key; }));
    auto opened = rt().block_on(open_provider_session(caller, pid, std::chrono::seconds(20)));
    ASSERT_TRUE(opened.ok() && opened->ok());
    const SessionId crashed = caller->peer_route_lookup(pid)->session_id;
    const uint64_t generation = *caller->folds().capability->entry_generation(pid);
    (void)rt().block_on(Zori::shutdown(std::move(old)));

    Zori restarted = provider(false);
    ASSERT_EQ(restarted.node()->node_id(), pid);
    EXPECT_EQ(restarted.node()->noise_public_key() == old_key, same_noise_key);
    attach(restarted.node(), hub);
    // The hub still hears the old process's session: the new one proves the
    // entity, as an attaching command does.
    auto proven = rt().block_on(restarted.node()->prove_identity(hub->node_id()));
    ASSERT_TRUE(proven.ok());
    ASSERT_TRUE(proven->ok()) << proven->error().message();
    announce(restarted);
    ASSERT_TRUE(eventually([&] {
      auto g = caller->folds().capability->entry_generation(pid);
      return g && *g != generation;
    }));
    auto again = rt().block_on(open_provider_session(caller, pid, std::chrono::seconds(20)));
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->ok()) << again->error();
    ASSERT_TRUE(caller->peer_route_lookup(pid));
    EXPECT_NE(caller->peer_route_lookup(pid)->session_id, crashed);
    // The new process holds that session and knows who is calling.
    EXPECT_TRUE(restarted.node()->session_layer()->peers->contains(caller->node_id()));
    EXPECT_EQ(restarted.node()->session_layer()->identity_pins->pinned_entities.get(caller->node_id()),
              std::optional<EntityId>(caller->keypair()->entity_id()));
    (void)rt().block_on(Zori::shutdown(std::move(restarted)));
  }
}

}  // namespace
}  // namespace zev

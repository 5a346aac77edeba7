/*
 * Checks the SDK's entry points: error texts, builder validation, identities, and nodes built on a
 * real runtime. A builder turns into a node configuration, where faults in the subnet authorities
 * show, or into a handle to a node, which the fixture builds and shuts down. Nodes given the same
 * identity object share its channel state, while two identities made from one seed share the key
 * but not the state. The subnet test goes furthest: it starts two nodes, connects them over
 * loopback and has one judge the other's grants.
 */
#include "sdk/zori.h"

#include <gtest/gtest.h>

#include "core/redaduduv/blob_transfer_engine.h"
#include "core/subnet/admission_client.h"
#include "core/subnet/subnet_credentials.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/subnet_host.h"
#include "core/zori/channel_state.h"
#include "platform/runtime.h"
#include "platform/hex.h"
#include "support/python.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

SecretBytes<32> filled(uint8_t v) {
  SecretBytes<32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = v;
  return s;
}

ByteArray<32> key(uint8_t v) {
  ByteArray<32> k{};
  k.fill(v);
  return k;
}

// Port 0 lets the system pick a free port, so several nodes can live in one process, and the
// common pre-shared key lets them connect to one another.
ZoriBuilder loopback_builder() {
  auto b = Zori::builder("127.0.0.1:0", filled(7));
  EXPECT_TRUE(b.ok());
  return std::move(b).value();
}

TEST(SdkErrorTest, Texts) {
  SdkError too_large = SdkError::of(SdkErrorKind::EventTooLarge);
  too_large.size = 70000;
  too_large.limit = 65536;
  SdkError rejected = SdkError::of(SdkErrorKind::MembershipRejected);
  // Copied before the reason is set, so one rejection prints None and the other Some(RateLimited).
  SdkError rejected_why = rejected;
  rejected_why.reason = "RateLimited";
  SdkError traversal = SdkError::of(SdkErrorKind::Traversal, "no candidates");
  traversal.traversal_kind = "punch";
  struct Case {
    SdkError e;
    const char* text;
  } cases[] = {
      {SdkError::of(SdkErrorKind::Shutdown), "node has been shut down"},
      {SdkError::of(SdkErrorKind::Ingestion, "x"), "ingestion failed: x"},
      {SdkError::of(SdkErrorKind::Sampled), "event dropped due to sampling"},
      {SdkError::of(SdkErrorKind::Unroutable), "event has no routable shard"},
      {SdkError::of(SdkErrorKind::Poll, "x"), "poll failed: x"},
      {SdkError::of(SdkErrorKind::Adapter, "x"), "adapter error: x"},
      {SdkError::of(SdkErrorKind::Serialization, "x"), "serialization error: x"},
      {SdkError::of(SdkErrorKind::InvalidConfig, "x"), "invalid configuration: x"},
      {SdkError::of(SdkErrorKind::Call, "x"), "call: x"},
      {SdkError::of(SdkErrorKind::TransportUnavailable), "zori transport not available"},
      {SdkError::of(SdkErrorKind::Backpressure), "stream backpressure: queue full"},
      {SdkError::of(SdkErrorKind::NotConnected), "stream not connected"},
      {SdkError::of(SdkErrorKind::SessionReplaced),
       "stream's session has been replaced by a successor"},
      {too_large, "stream event of 70000 bytes exceeds the 65536-byte per-event limit"},
      {rejected, "channel membership rejected: None"},
      {rejected_why, "channel membership rejected: Some(RateLimited)"},
      {traversal, "traversal punch: no candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.message(), c.text);
  }
}

// The builder parses the address and resolves no names, so localhost is refused with the same text
// as an address without a port.
TEST(ZoriBuilderTest, BindAddressIsNumericOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.0.0.0:0", true}, {"[::1]:4000", true}, {"localhost:1", false},
               {"127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = Zori::builder(c.text, filled(1));
    ASSERT_EQ(b.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(b.error().message(),
                "invalid configuration: invalid bind address: invalid socket address syntax");
    }
  }
}

TEST(ZoriBuilderTest, SubnetAuthorityFaultsStopAtTheFirst) {
  SubnetAuthorityConfig good{key(1), {key(2)}, 60};
  // Breaks two rules at once, a repeated authority and an empty root list; the text expected for
  // it shows that the repeat is found first.
  SubnetAuthorityConfig same_authority_no_roots{key(1), {}, 60};
  SubnetAuthorityConfig no_roots{key(3), {}, 60};
  SubnetAuthorityConfig repeated_root{key(4), {key(5), key(5)}, 60};
  SubnetAuthorityConfig zero_lifetime{key(6), {key(7)}, 0};
  struct Case {
    std::vector<SubnetAuthorityConfig> list;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {{good}, nullptr},
      {{good, same_authority_no_roots}, "invalid configuration: subnet:duplicate_authority"},
      {{good, no_roots}, "invalid configuration: subnet:empty_authority_roots"},
      {{repeated_root}, "invalid configuration: subnet:duplicate_authority_root"},
      {{zero_lifetime}, "invalid configuration: subnet:zero_grant_lifetime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "valid");
    ZoriBuilder b = loopback_builder();
    b.subnet_authorities = c.list;
    // Assigning the list checks nothing; the faults come out when the configuration is made.
    auto config = node_config_of(b);
    if (!c.text) {
      ASSERT_TRUE(config.ok());
      EXPECT_EQ(config->subnet_authorities.size(), c.list.size());
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), c.text);
    }
  }
}

// The node secret becomes the static Noise key. The pre-shared key is separate and must keep the
// value loopback_builder gave it.
TEST(ZoriBuilderTest, SecondNodeSecretReplacesTheFirst) {
  ZoriBuilder b = loopback_builder().with_node_secret(filled(1)).with_node_secret(filled(2));
  auto config = node_config_of(b);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(config->noise_static_key.has_value());
  EXPECT_TRUE(config->noise_static_key->equals_ct(filled(2)));
  EXPECT_TRUE(config->psk.equals_ct(filled(7)));
}

// The origin hash against Python's keyed BLAKE2s, read little-endian.
TEST(ZoriIdentityTest, OriginHashIsKeyedBlake2sOfThePublicKey) {
  for (uint8_t seed : {1, 2, 0xfe}) {
    SCOPED_TRACE(static_cast<int>(seed));
    ZoriIdentity id = ZoriIdentity::from_seed(filled(seed).span());
    // Python recomputes the digest from the public key and prints its first eight bytes as a
    // decimal number, so the expected value does not come from the project's own hash code.
    auto lines = testing::run_python_lines(
        "import hashlib\n"
        "pub = bytes.fromhex('" + hex_encode(id.keypair->entity_id().span()) + "')\n"
        "d = hashlib.blake2s(pub, key=b'dgp-adlvtq-i6').digest()\n"
        "print(int.from_bytes(d[:8], 'little'))\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::to_string(keypair_origin_hash(id.keypair)), lines[0]);
  }
}

TEST(ZoriIdentityTest, SeedGivesTheSameKeyAndEachIdentityItsOwnState) {
  SecretBytes<32> seed = filled(9);
  ZoriIdentity a = ZoriIdentity::from_seed(seed.span());
  ZoriIdentity b = ZoriIdentity::from_seed(seed.span());
  EXPECT_EQ(a.keypair->entity_id(), b.keypair->entity_id());
  // Same key, different state: sharing comes from passing on one identity object, not from using
  // one seed.
  EXPECT_NE(a.state, b.state);
  EXPECT_EQ(a.tag, 0u);
  ZoriIdentity g = ZoriIdentity::generate();
  EXPECT_NE(g.keypair->entity_id(), a.keypair->entity_id());
  EXPECT_FALSE(g.keypair->is_read_only());
}

// Gives each test its own runtime and runs the asynchronous build and shutdown on it to
// completion. block_on wraps the task's result in one of its own, so there are two results to
// check: whether the task ran, and what it returned.
class ZoriBuildTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = testing::make_runtime();

  // Checks the outer result and returns the inner one, so that a test can judge a failed build
  // itself.
  Result<Zori, SdkError> build(ZoriBuilder b) {
    auto r = rt_->block_on(Zori::build(std::move(b)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  void shut(Zori z) {
    auto r = rt_->block_on(Zori::shutdown(std::move(z)));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok());
  }
};

TEST_F(ZoriBuildTest, NodeCarriesTheIdentityAndSharesItsState) {
  ZoriIdentity id = ZoriIdentity::from_seed(filled(3).span());
  // The identity is copied into both builders, and the copies point to one state. Of these two,
  // just the first gets a node secret, for the comparison of Noise keys at the end.
  auto one = build(loopback_builder().with_identity(id).with_node_secret(filled(4)));
  auto two = build(loopback_builder().with_identity(id));
  auto fresh = build(loopback_builder());
  ASSERT_TRUE(one.ok() && two.ok() && fresh.ok());
  EXPECT_EQ(one->node()->keypair()->entity_id(), id.keypair->entity_id());
  EXPECT_EQ(one->channel_state(), id.state);
  EXPECT_EQ(two->channel_state(), id.state);
  EXPECT_NE(fresh->channel_state(), id.state);
  // Without an identity the node still gets a channel state, but one of its own.
  EXPECT_FALSE(fresh->identity().has_value());
  // Both nodes of the identity read its one channel configuration registry.
  EXPECT_EQ(one->node()->channels()->registry(), id.state->channel_configs);
  EXPECT_EQ(two->node()->channels()->registry(), id.state->channel_configs);
  EXPECT_EQ(fresh->node()->channels()->registry(), fresh->channel_state()->channel_configs);
  EXPECT_NE(fresh->node()->channels()->registry(), id.state->channel_configs);
  // The node holds the identity's whole state, not a copy of its registry:
  // a value stored through one node is read by the other and the identity.
  EXPECT_EQ(one->node()->channels()->identity_state(), id.state);
  // One value goes in through each node and is read from another holder of the state, so the
  // sharing is shown both ways; the node without the identity must still read 0.
  one->node()->channels()->identity_state()->value_a.store(7);
  two->node()->channels()->identity_state()->value_b.store(2);
  EXPECT_EQ(two->node()->channels()->identity_state()->value_a.load(), 7u);
  EXPECT_EQ(id.state->value_b.load(), 2u);
  EXPECT_EQ(fresh->node()->channels()->identity_state()->value_a.load(), 0u);
  // The configured port was 0, so this is the one the system assigned.
  EXPECT_NE(one->node()->local_addr().port, 0);
  // The same static secret gives the same Noise public key on every start.
  auto again = build(loopback_builder().with_node_secret(filled(4)));
  ASSERT_TRUE(again.ok());
  // The last node was given no identity, so the Noise key comes from the node secret and not from
  // the entity.
  EXPECT_EQ(again->node()->noise_public_key(), one->node()->noise_public_key());
  // Moves each handle out of its result, which must not be used afterwards.
  for (auto* z : {&one, &two, &fresh, &again}) shut(std::move(*z).value());
}

// The store a handle installs is the one its node serves from; a second
// replaces the first.
TEST_F(ZoriBuildTest, InstalledBlobStoreIsTheEnginesStore) {
  auto z = build(loopback_builder());
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(installed_blob_engine(*z->node()));
  auto first = std::make_shared<ZoriBlobStore>("first", Hulvo{});
  auto second = std::make_shared<ZoriBlobStore>("second", Hulvo{});
  z->install_blob_store(first);
  ASSERT_TRUE(installed_blob_engine(*z->node()));
  // Compares pointers: the engine must serve from the very object installed, not from a copy.
  EXPECT_EQ(installed_blob_engine(*z->node())->store(), first);
  z->install_blob_store(second);
  EXPECT_EQ(installed_blob_engine(*z->node())->store(), second);
  shut(std::move(z).value());
}

// A verifier judges presented leaves under the topology epoch it was built
// with: a node verifying for a delegated issuer admits the leaves of its
// grant's epoch, not those of epoch 0.
TEST_F(ZoriBuildTest, VerifierJudgesLeavesUnderTheBuildersTopologyEpoch) {
  const EntityKeypair authority = EntityKeypair::from_secret(key(0x51));
  // The authority serves as its own root, so a grant it signs needs no issuer in between.
  const ByteArray<32> root = authority.entity_id().bytes;
  ZoriBuilder vb = loopback_builder();
  vb.subnet_authorities = {SubnetAuthorityConfig{root, {root}, 3600}};
  vb.subnet_topology_epoch = 2;
  auto verifier = build(std::move(vb));
  auto member = build(loopback_builder());
  ASSERT_TRUE(verifier.ok() && member.ok());
  std::shared_ptr<ZoriNode> v = verifier->node();
  std::shared_ptr<ZoriNode> m = member->node();
  for (const std::shared_ptr<ZoriNode>& n : {v, m}) {
    auto started = rt_->block_on(
        [n]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(n); });
    ASSERT_TRUE(started.ok() && started->ok());
  }
  // The member dials the verifier, since the admission request below goes to that node and needs a
  // session.
  auto connected = rt_->block_on([v, m]() {
    return m->connect_via(PeerAddr::udp(v->local_addr()), v->noise_public_key(), v->node_id());
  });
  ASSERT_TRUE(connected.ok() && connected->ok());

  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const SubnetId scope = *SubnetId::parse("3.9");
  // Epochs at, below and above the verifier's 2. Refusing 3 shows that the epochs must be equal
  // and that 2 is not just a minimum.
  const struct {
    uint32_t leaf_epoch;
    std::optional<SubnetError> refusal;
  } cases[] = {{2, std::nullopt}, {0, SubnetError::WrongTopologyEpoch},
               {3, SubnetError::WrongTopologyEpoch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf_epoch);
    // From round to round just leaf_epoch changes, so a different answer can be put down to the
    // epoch.
    auto grant = SubnetGrant::issue(authority, authority.entity_id(), scope, c.leaf_epoch,
                                    m->keypair()->entity_id(), kSubnetRightAttach, 1, now - 60,
                                    600);
    ASSERT_TRUE(grant.ok());
    SubnetCredentialSet set{*grant};
    auto admitted = rt_->block_on([m, set, v, id = authority.entity_id(), scope]() {
      return request_subnet_admission(std::chrono::seconds(20), *m->subnet_host(),
                                      m->subnet_state()->replies, *m->keypair(), set,
                                      v->node_id(), id, scope, kSubnetRightAttach);
    });
    ASSERT_TRUE(admitted.ok());
    if (!c.refusal) {
      EXPECT_TRUE(admitted->ok()) << admitted->error().message();
    } else {
      ASSERT_FALSE(admitted->ok());
      // The refusal carries the error as one byte; comparing it makes a refusal on other grounds
      // fail the test.
      EXPECT_EQ(admitted->error(),
                SubnetAdmissionError::refused(static_cast<uint8_t>(*c.refusal)));
    }
  }
  shut(std::move(member).value());
  shut(std::move(verifier).value());
}

// A failed fetch keeps its text at the SDK boundary; bytes pass unchanged.
TEST(SdkTransferResult, FailuresKeepTheirTextAndBytesPassThrough) {
  auto cancelled = sdk_transfer_result(err(BlobError::cancelled()));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, SdkErrorKind::Adapter);
  EXPECT_EQ(cancelled.error().message(), "adapter error: blob fetch cancelled");
  auto bytes = sdk_transfer_result(Bytes{1, 2});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (Bytes{1, 2}));
}

TEST_F(ZoriBuildTest, BindFailureIsAnAdapterError) {
  // 192.0.2.1 (TEST-NET-1) is no address of this machine.
  auto b = Zori::builder("192.0.2.1:0", filled(1));
  // The address is well formed, so the builder accepts it; binding happens later, in build.
  ASSERT_TRUE(b.ok());
  auto r = rt_->block_on(Zori::build(std::move(b).value()));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, SdkErrorKind::Adapter);
  // rfind from position 0 tests the prefix; the rest of the text is left open because it depends
  // on the system.
  EXPECT_EQ(r->error().message().rfind("adapter error: ", 0), 0u) << r->error().message();
}

}  // namespace
}  // namespace zev

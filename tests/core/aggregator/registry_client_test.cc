#include "core/aggregator/registry_client.h"

#include <gtest/gtest.h>

#include "core/aggregator/aggregator_mesh_support.h"

namespace zev {
namespace registry_client_test {
namespace {

RegistryGroupSummary spawned_group() {
  RegistryGroupSummary g;
  g.name = "n";
  g.group_seed_fingerprint = SeedFingerprint::of(ByteArray<32>{});
  g.source_subnet = SubnetId{0x0A000000};
  g.fold_kinds = {1};
  g.replicas = {RegistryReplicaSummary{0, true, std::nullopt, 5}};
  return g;
}

struct RegistryClientMesh : aggregator_test::AggregatorMesh {};

TEST_F(RegistryClientMesh, EachCallExpectsItsOwnReply) {
  const RegistryGroupSummary g = spawned_group();
  // The daemon answers each request kind with a scripted reply.
  serve(kAggregatorRegistryService, [g](const Bytes& body) {
    auto q = compact_decode<RegistryRequest>(body);
    if (!q.ok()) return compact_encode(RegistryResponse{AggregatorRegistryError{}});
    if (std::holds_alternative<RegistryRequest::List>(q->body)) {
      return compact_encode(RegistryResponse{RegistryResponse::Groups{{g}}});
    }
    if (const auto* s = std::get_if<RegistryRequest::Spawn>(&q->body)) {
      if (s->template_name == "missing") {
        return compact_encode(RegistryResponse{
            AggregatorRegistryError{AggregatorRegistryError::Kind::UnknownTemplate, "missing"}});
      }
      // A daemon that answers a listing to a spawn.
      return compact_encode(RegistryResponse{RegistryResponse::Groups{{}}});
    }
    if (std::holds_alternative<RegistryRequest::Scale>(q->body)) {
      return compact_encode(RegistryResponse{RegistryResponse::Scaled{g}});
    }
    return Bytes{9};  // not a reply at all
  });
  RegistryClient client(caller->node);
  const NodeId target = daemon->id();

  auto listed = run(client.list(target));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<RegistryGroupSummary>{g});

  auto scaled = run(client.scale(target, "n", "t", 3));
  ASSERT_TRUE(scaled.ok()) << scaled.error().message();
  EXPECT_EQ(*scaled, g);

  auto refused = run(client.spawn(target, "missing", "n", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "server: UnknownTemplate(\"missing\")");

  auto wrong = run(client.spawn(target, "t", "n", 1));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "codec: unexpected response for Spawn: Groups([])");

  auto garbage = run(client.call(target, RegistryRequest{RegistryRequest::Unregister{"n"}}));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, AggregatorClientError::Kind::Codec);
  EXPECT_EQ(garbage.error().message(), "codec: Serde Deserialization Error");

  // The bytes the daemon saw, in the wire order of each request.
  ASSERT_EQ(requests->size(), 5u);
  EXPECT_EQ((*requests)[0], (Bytes{0}));
  EXPECT_EQ((*requests)[1], (Bytes{3, 1, 'n', 1, 't', 3}));
  EXPECT_EQ((*requests)[2], (Bytes{1, 7, 'm', 'i', 's', 's', 'i', 'n', 'g', 1, 'n', 1}));
}

TEST_F(RegistryClientMesh, AnUnservedRegistryIsATransportFailure) {
  RegistryClient client(caller->node, std::chrono::milliseconds(500));
  auto listed = run(client.list(daemon->id()));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, AggregatorClientError::Kind::Transport);
  EXPECT_TRUE(listed.error().message().starts_with("transport: ")) << listed.error().message();
}

}  // namespace
}  // namespace registry_client_test
}  // namespace zev

/*
 * Runs the registry service on the daemon node and queries it from the caller node through
 * RegistryClient, then calls the answering function directly for inputs that need no mesh. A
 * registry is filled first, then served, then asked; the same shared registry stays in the test's
 * hands, so its content can be checked after the requests.
 */
#include "core/aggregator/registry_server.h"

#include <gtest/gtest.h>

#include "core/aggregator/aggregator_mesh_support.h"
#include "core/aggregator/registry_client.h"
#include "platform/compact_codec.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace registry_server_test {
namespace {

struct RegistryServerMesh : aggregator_test::AggregatorMesh {
  void serve_registry(std::shared_ptr<const AggregatorRegistry> registry) {
    auto node = daemon->node;
    // Serving is started from a blocking job, awaited on the runtime. The outer Result tells
    // whether the job itself finished, the inner one whether the service could be registered, so
    // both are checked before the handle is taken out.
    auto joined = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                      auto job = rt->spawn_blocking([node, registry] { return serve_aggregator_registry(node, registry); });
                      co_return co_await std::move(job);
                    }).value();
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined->ok()) << joined->error().message();
    // The handle moves into the fixture and so outlives this call.
    handles.push_back(std::move(*joined).value());
  }
};

// The registry of a node without templates answers every request over the
// mesh: its groups in name order, and a refusal for the rest.
TEST_F(RegistryServerMesh, ListsItsGroupsAndRefusesTheRest) {
  auto registry = std::make_shared<AggregatorRegistry>();
  // Inserted out of order on purpose: the listing must come back as a, ab, b, which is neither
  // insertion order nor order by length.
  for (const char* name : {"b", "a", "ab"}) {
    ASSERT_TRUE(registry->insert(std::make_shared<AggregatorGroup>(
        name, SeedFingerprint::of(ByteArray<32>{}), SubnetId{0x0A000000}, std::vector<uint16_t>{1},
        std::vector<RegistryReplicaSummary>{RegistryReplicaSummary{2, true, std::nullopt, 7}})));
  }
  serve_registry(registry);
  RegistryClient client(caller->node);
  const NodeId target = daemon->id();

  auto listed = run(client.list(target));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[1].name, "ab");
  EXPECT_EQ((*listed)[2].name, "b");
  EXPECT_EQ((*listed)[0].replicas, (std::vector<RegistryReplicaSummary>{{2, true, std::nullopt, 7}}));

  auto spawned = run(client.spawn(target, "t", "n", 1));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().message(), "server: SpawnNotSupported");
  auto scaled = run(client.scale(target, "a", "t", 3));
  ASSERT_FALSE(scaled.ok());
  EXPECT_EQ(scaled.error().message(), "server: ScaleNotSupported");
  // The general call returns the daemon's reply as it is, so this refusal arrives as a successful
  // result holding an error body, whereas spawn and scale turn theirs into a client error.
  auto removed = run(client.call(target, RegistryRequest{RegistryRequest::Unregister{"a"}}));
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(std::get<AggregatorRegistryError>(removed->body).kind, AggregatorRegistryError::Kind::Unauthorized);
  EXPECT_EQ(registry->list().size(), 3u);
}

TEST_F(RegistryServerMesh, AnswersWithoutGroupsAndToGarbage) {
  auto empty = run([]() -> asio::awaitable<RegistryResponse> {
    // A single 0 is the List request. The bytes live in the coroutine's frame, so they last until
    // the awaited answer is done.
    const Bytes list{0};
    co_return co_await answer_aggregator_registry(std::make_shared<AggregatorRegistry>(), list);
  }());
  EXPECT_EQ(std::get<RegistryResponse::Groups>(empty.body).groups.size(), 0u);
  auto garbage = run([]() -> asio::awaitable<RegistryResponse> {
    const Bytes junk{7, 7};
    // With a null registry the answer is still DecodeFailed: undecodable bytes are refused without
    // needing a registry.
    co_return co_await answer_aggregator_registry(nullptr, junk);
  }());
  EXPECT_EQ(std::get<AggregatorRegistryError>(garbage.body).kind, AggregatorRegistryError::Kind::DecodeFailed);
}

}  // namespace
}  // namespace registry_server_test
}  // namespace zev

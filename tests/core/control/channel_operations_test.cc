/*
 * Checks how a node answers channel publish, serve and status requests, and how a publication is
 * noted on stored relations. Requests and replies are JSON text, so most checks parse a reply and
 * compare whole objects. Publishing is called directly on a loopback node, while serve and status
 * go through the control dispatcher with handlers bound into a ControlState. Serving changes both
 * the node's registry and channels.json in the state directory; status reads only the directory.
 * The stamping test works on plain relation lists and needs no node.
 */
#include "core/control/channel_operations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/channels/token_chain.h"
#include "core/control/control_operations.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using nlohmann::json;

// The node has no peers, so a publication that is let through has nobody to go to and its counts
// stay zero.
struct ChannelOperations : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<ZoriNode> node;
  testing::TempDir dir;

  void SetUp() override {
    auto built = rt->block_on([]() -> asio::awaitable<Result<std::shared_ptr<ZoriNode>, AdapterError>> {
                     ZoriNodeConfig cfg;
                     // Port 0 lets the system pick a free port, so tests running side by side do
                     // not collide.
                     cfg.bind_addr = SocketAddr::v4_loopback(0);
                     cfg.builder_pool_size = 1;
                     co_return co_await ZoriNode::build(EntityKeypair::generate(), std::move(cfg));
                   })
                     .value();
    ASSERT_TRUE(built.ok());
    node = std::move(built).value();
  }
  // The shutdown is a coroutine on the runtime, so it has to finish before the runtime stops. It
  // holds its own reference to the node while it runs.
  void TearDown() override {
    (void)rt->block_on([n = node]() -> asio::awaitable<void> { (void)co_await n->shutdown(); });
    node.reset();
    rt->stop();
  }
  // Refusals are JSON objects too, so one helper serves both outcomes; a reply that is not JSON
  // would throw here and fail the test.
  json publish(const json& request) {
    return json::parse(channel_publish_reply(node, *rt, request.dump()));
  }
};

// The sizes walk down through two limits: 16385 bytes break the outer one, 16384 pass it but break
// the limit of one publication, and 8104 are accepted. The request for `a//b` has no data at all
// and still gets the name error.
TEST_F(ChannelOperations, PublishRepliesAndRefusals) {
  struct Case {
    json request;
    json reply;
  } cases[] = {
      {{{"channel", "/news"}, {"data", "x"}},
       {{"error", "channel `/news` is not a canonical name"}}},
      {{{"channel", "a//b"}}, {{"error", "channel `a//b` is not a canonical name"}}},
      {{{"channel", "news"}, {"data", std::string(16385, 'x')}}, {{"error", "payload too large"}}},
      // One publication is one packet per subscriber: more is refused here,
      // naming both sizes.
      {{{"channel", "news"}, {"data", std::string(16384, 'x')}},
       {{"error",
         "payload of 16384 bytes exceeds the 8104-byte limit of one publication; nothing was "
         "sent"}}},
      {{{"channel", "news"}, {"data", std::string(8104, 'x')}},
       {{"attempted", 0},
        {"channel", "news"},
        {"delivered", 0},
        {"failed", 0},
        {"gate", "open: this node does not gate the channel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump().substr(0, 60));
    EXPECT_EQ(publish(c.request), c.reply);
  }

  // A gated channel this node holds no credential for.
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig::served(ChannelName::create("vault").value(),
                                         {EntityKeypair::generate().entity_id().bytes}));
  node->set_channel_configs(registry);
  // The same kind of request was let through as "open" for `news`, which has no configuration.
  // Here the configuration gates the channel, so the reply carries an error together with the
  // gate's verdict.
  EXPECT_EQ(publish({{"channel", "vault"}, {"data", "x"}}),
            (json{{"error",
                   "publish on vault refused: connection error: channel: publish denied by "
                   "channel ACL"},
                  {"gate", "denied"}}));
}

// The steps build on each other: serve a channel, lose the registry, restore it from the file,
// spoil the file, then drain the node.
TEST_F(ChannelOperations, StatusAndServeThroughTheDispatcher) {
  ControlState state;
  state.channel_serve = [&](const std::string& r) {
    return channel_serve_job(channel_registrar(node), dir.path(), r);
  };
  state.channel_status = [&] { return channel_status_reply(dir.path()); };
  auto status = [&] {
    return json::parse(dispatch_control_operation(state, "channel_status", "{}").reply);
  };
  // With nothing served or joined, the three members are still present, as null or empty lists, so
  // a reader need not test for missing keys.
  EXPECT_EQ(status(), (json{{"joined", nullptr}, {"served", json::array()},
                            {"standalone", json::array()}}));

  const std::string root = hex_encode(EntityKeypair::generate().entity_id().span());
  auto served = json::parse(
      dispatch_control_operation(state, "channel_serve",
                                 json{{"channel", "vault"}, {"roots", {root}}}.dump())
          .reply);
  EXPECT_EQ(served["served"], true);
  auto registry = node->channels()->registry();
  auto match = registry->find("vault");
  ASSERT_TRUE(match);
  // The request named only the roots; serving a channel with roots is what makes a token
  // compulsory for it.
  EXPECT_TRUE(match->config.require_token);
  // The tokens its subscribers present are checked against a cache the
  // registration installed; without one every token subscribe is refused.
  auto cache = node->channels()->token_cache.get();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->skew_secs(), 60u);
  // The status handler is given only the directory, so finding the entry here proves that serving
  // also wrote it to disk.
  EXPECT_EQ(status()["served"], (json::array({{{"channel", "vault"}, {"roots", {root}}}})));

  // Entries registered again, as `up` does at start.
  node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
  // The registry has just been replaced by an empty one, so the entries found afterwards can only
  // have come from the file.
  auto entries = read_channels_json(dir.path());
  ASSERT_TRUE(entries.ok());
  for (const auto& e : entries.value()) {
    ASSERT_TRUE(register_channel_entry(*node, e).ok());
  }
  EXPECT_TRUE(node->channels()->registry()->find("vault"));
  // Compares pointers: registering again must keep the very cache object the first registration
  // installed.
  EXPECT_EQ(node->channels()->token_cache.get(), cache);  // one cache, kept
  EXPECT_EQ(register_channel_entry(*node, ServedChannel{"Bad", {root}}).error(),
            "invalid channel name format: uppercase character 'B' not allowed \xE2\x80\x94 channel "
            "names are lowercase only");

  // An unreadable file is one entry naming why.
  std::filesystem::remove(dir / "channels.json");
  // A directory under the file's name makes reading fail, unlike a missing file, which gave an
  // empty list at the start.
  std::filesystem::create_directory(dir / "channels.json");
  auto unreadable = status()["served"];
  ASSERT_EQ(unreadable.size(), 1u);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(unreadable[0]["channel"].get<std::string>().rfind("<unreadable: ", 0), 0u);
  EXPECT_EQ(unreadable[0]["roots"], json::array());

  // Refused while draining; status still answers.
  state.draining = true;
  EXPECT_EQ(dispatch_control_operation(state, "channel_serve", "{}").reply,
            R"({"error":"node is draining"})");
  // No publish handler is bound in `state` and the request is empty, yet the answer is about
  // draining, so that check comes first.
  EXPECT_EQ(dispatch_control_operation(state, "channel_publish", "{}").reply,
            R"({"error":"node is draining"})");
  EXPECT_FALSE(status().contains("error"));
  // Without the node's channel operations.
  ControlState bare;
  EXPECT_EQ(dispatch_control_operation(bare, "channel_status", "{}").reply,
            R"({"error":"channels are not available on this node"})");
}

// A relation is stamped only if the gate passed, the request names its channel, it is active and
// its publish chain is installed.
TEST(ChannelPublication, OnlyAPassedGateStampsTheActivePublishingRelationsOfItsChannel) {
  auto relation = [](std::string key, std::string channel, std::string state, std::optional<bool> installed) {
    ChannelRelation r;
    r.standalone_key = std::move(key);
    r.status.channel = std::move(channel);
    r.status.state = std::move(state);
    r.status.publish_installed = installed;
    return r;
  };
  // The first relation meets every condition for `news`. The next three each miss one: chain not
  // installed, membership left, installation unknown. The last belongs to another channel.
  const std::vector<ChannelRelation> start = {
      relation("", "news", "active", true),       relation("aa", "news", "active", false),
      relation("bb", "news", "left", true),       relation("cc", "news", "active", std::nullopt),
      relation("dd", "sports", "active", true),
  };
  // This reply names `news` and is also used for the `sports` request, where only the `sports`
  // relation is stamped. The channel is therefore taken from the request, and the reply supplies
  // the gate.
  const std::string passed = R"({"attempted":1,"channel":"news","delivered":1,"failed":0,"gate":"passed"})";
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    std::vector<bool> stamped;
  } cases[] = {
      {"passed", R"({"channel":"news","data":"x"})", passed, {true, false, false, false, false}},
      {"open", R"({"channel":"news","data":"x"})",
       R"({"attempted":0,"channel":"news","delivered":0,"failed":0,"gate":"open: this node does not gate the channel"})",
       {false, false, false, false, false}},
      {"refused", R"({"channel":"news","data":"x"})", R"({"error":"publish on news refused: x","gate":"denied"})",
       {false, false, false, false, false}},
      {"other channel", R"({"channel":"sports","data":"x"})", passed, {false, false, false, false, true}},
      {"no channel", R"({"data":"x"})", passed, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // note_publication changes the list in place, so each case starts from a fresh copy and no
    // stamp carries over.
    std::vector<ChannelRelation> relations = start;
    note_publication(relations, c.request, c.reply, 1700000000);
    for (size_t i = 0; i < relations.size(); ++i) {
      EXPECT_EQ(relations[i].status.published_at == std::optional<uint64_t>(1700000000), c.stamped[i]) << i;
    }
  }
}

}  // namespace
}  // namespace zev

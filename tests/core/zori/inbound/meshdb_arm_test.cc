#include "core/zori/inbound/meshdb_arm.h"

#include <gtest/gtest.h>

#include <mutex>

#include "live_node_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using namespace inbound_test;

// Takes every frame; refuses those that start with 0xFF.
class RecordingServer final : public ZoriDbServer {
 public:
  Status<ZoriDbFrameError> on_frame(NodeId from, SharedBytes frame) override {
    std::lock_guard lock(mu_);
    seen_.push_back({from, Bytes(frame.span().begin(), frame.span().end())});
    if (!frame.empty() && frame.span()[0] == 0xFF) return err(ZoriDbFrameError::decode("bad tag"));
    return {};
  }
  std::vector<std::pair<NodeId, Bytes>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<NodeId, Bytes>> seen_;
};

// One packet of three events: a refused one in the middle does not keep
// the third from the server.
TEST(MeshDbArm, EveryEventOfAPacketIsHandedOverAndRefusalsLogged) {
  OnePeerNode n({});
  n.node.arms->install(subprotocol::kMeshDatabase, std::make_shared<MeshDbArm>(n.node.zori_db));
  auto server = std::make_shared<RecordingServer>();
  {
    std::unique_lock lock(n.node.zori_db->mu);
    n.node.zori_db->server = server;
  }
  LogCapture logs;
  n.route(n.pair.packet(subprotocol::kMeshDatabase, {Bytes{1}, Bytes{0xFF, 2}, Bytes{3}}));
  const std::vector<std::pair<NodeId, Bytes>> expected = {
      {kPeer, Bytes{1}}, {kPeer, Bytes{0xFF, 2}}, {kPeer, Bytes{3}}};
  EXPECT_EQ(server->seen(), expected);
  ASSERT_EQ(logs.count("meshdb: drop frame"), 1u);
  for (const auto& l : logs.records()) {
    if (l.message != "meshdb: drop frame") continue;
    EXPECT_EQ(l.level, LogLevel::Debug);
    EXPECT_EQ(l.field("error"), "meshdb frame decode failed: bad tag");
    EXPECT_EQ(l.field("from_node"), std::to_string(kPeer));
  }
}

// A node carries an empty server slot: frames are dropped without a line
// until a server is installed, and again once it is removed.
TEST(MeshDbArm, LiveNodeHandsFramesOnlyToAnInstalledServer) {
  auto rt = testing::make_runtime(2);
  auto a = start_live_node(*rt);
  auto b = start_live_node(*rt);
  ASSERT_TRUE(connect_live_node(*rt, *a, *b).ok());
  auto server = std::make_shared<RecordingServer>();
  {
    LogCapture logs;
    ASSERT_TRUE(send_frame(*rt, *a, b->id(), subprotocol::kMeshDatabase, {Bytes{9}}).ok());
    // A frame behind it on the same path shows the first was taken.
    ASSERT_TRUE(send_frame(*rt, *a, b->id(), 0x0500, {Bytes{4}}).ok());
    ASSERT_TRUE(eventually([&] { return b->arm->size() == 1; }));
    EXPECT_EQ(logs.count("meshdb: drop frame"), 0u);
    EXPECT_EQ(logs.count("dispatch: unknown subprotocol id dropped (forward-compat)"), 0u);
  }
  b->node->set_zori_db_server(server);
  LogCapture logs;
  ASSERT_TRUE(
      send_frame(*rt, *a, b->id(), subprotocol::kMeshDatabase, {Bytes{0xFF}, Bytes{5, 6}}).ok());
  ASSERT_TRUE(eventually([&] { return server->seen().size() == 2; }));
  const std::vector<std::pair<NodeId, Bytes>> expected = {{a->id(), Bytes{0xFF}},
                                                          {a->id(), Bytes{5, 6}}};
  EXPECT_EQ(server->seen(), expected);
  ASSERT_TRUE(eventually([&] { return logs.count("meshdb: drop frame") == 1; }));
  b->node->set_zori_db_server(nullptr);
  ASSERT_TRUE(send_frame(*rt, *a, b->id(), subprotocol::kMeshDatabase, {Bytes{7}}).ok());
  ASSERT_TRUE(send_frame(*rt, *a, b->id(), 0x0500, {Bytes{8}}).ok());
  ASSERT_TRUE(eventually([&] { return b->arm->size() == 2; }));
  EXPECT_EQ(server->seen().size(), 2u);
  stop_live_node(*rt, *b);
  stop_live_node(*rt, *a);
  rt->stop();
}

}  // namespace
}  // namespace zev

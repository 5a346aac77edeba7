/*
 * Runs real nodes over loopback by blocking the calling thread on each asynchronous step. Build,
 * connect and announce results are checked twice: once for the blocking wait, once for the
 * operation's own outcome. Nodes must be started before they are attached.
 */
#include "sdk/loopback_mesh_support.h"

#include <gtest/gtest.h>

#include "core/zori/node.h"
#include "support/runtime_support.h"

namespace zev::testing {

LoopbackMesh::LoopbackMesh(uint8_t psk_fill) : rt_(make_runtime()) {
  for (size_t i = 0; i < psk_.size(); ++i) psk_[i] = psk_fill;
}

LoopbackMesh::~LoopbackMesh() {
  // Shutdown needs the runtime, so it is waited for here, before the members are destroyed.
  for (Zori& z : nodes_) (void)rt_->block_on(Zori::shutdown(std::move(z)));
}

ZoriBuilder LoopbackMesh::builder(ZoriIdentity identity) const {
  // Port 0 lets the system pick a free port, so nodes don't collide; attach() reads the actual one
  // from local_addr().
  auto b = Zori::builder("127.0.0.1:0", psk_);
  EXPECT_TRUE(b.ok());
  return std::move(b).value().with_identity(std::move(identity));
}

Zori LoopbackMesh::build_started(ZoriBuilder builder) {
  auto built = rt_->block_on(Zori::build(std::move(builder)));
  EXPECT_TRUE(built.ok() && built->ok());
  Zori z = std::move(built).value().value();
  std::shared_ptr<ZoriNode> n = z.node();
  // A node starts on the runtime's own threads.
  auto started =
      rt_->block_on([n]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(n); });
  EXPECT_TRUE(started.ok() && started->ok());
  return z;
}

std::shared_ptr<ZoriNode> LoopbackMesh::start(ZoriBuilder builder) {
  // Growing the vector can move its elements, so a reference from at() must not be kept across
  // another start().
  nodes_.push_back(build_started(std::move(builder)));
  return nodes_.back().node();
}

void LoopbackMesh::attach(const std::shared_ptr<ZoriNode>& from, const std::shared_ptr<ZoriNode>& to) {
  auto connected = rt_->block_on([from, to]() {
    return from->connect_via(PeerAddr::udp(to->local_addr()), to->noise_public_key(), to->node_id());
  });
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(connected.ok());
  ASSERT_TRUE(connected->ok()) << connected->error().message();
}

void LoopbackMesh::announce(Zori& node, const std::string& tag, bool at_once) {
  CapabilitySet set;
  set.add_tag(tag);
  auto announced = rt_->block_on(node.announce(std::move(set), at_once));
  ASSERT_TRUE(announced.ok());
  ASSERT_TRUE(announced->ok()) << announced->error().message();
}

}  // namespace zev::testing

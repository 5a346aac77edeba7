// A real `up` under a mesh key, and nodes of this process that attach to it
// as its peers: the fixture of the process tests that load `up` from the
// mesh side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_process.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/runtime_support.h"

namespace zev::test {

class UpWithPeers : public CommandProcessTest {
 protected:
  explicit UpWithPeers(uint8_t psk_byte) : psk_byte_(psk_byte) {}

  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
  std::vector<std::shared_ptr<ZoriNode>> nodes_;
  std::unique_ptr<ChildProcess> up_;
  SocketAddr up_addr_;
  ByteArray<32> up_key_{};
  NodeId up_id_ = 0;
  nlohmann::json up_ready_;

  // Arguments of `up` besides its state and key; a fixture may start what
  // they name first.
  virtual std::vector<std::string> more_up_args() { return {}; }

  void SetUp() override {
    const std::string hex = hex_encode(testing::secret_of(psk_byte_).span());
    const std::string psk = write_owner_only("mesh.psk", as_bytes(hex));
    std::vector<std::string> args = {"--state-dir", home_ / "state", "--psk-from", "file:" + psk};
    for (std::string& a : more_up_args()) args.push_back(std::move(a));
    up_ready_ = start_up(up_, std::move(args));
    const nlohmann::json& ready = up_ready_;
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    up_addr_ = *SocketAddr::parse(ready["bind"].get<std::string>());
    up_key_ = hex_decode_array<32>(ready["public_key"].get<std::string>()).value();
    up_id_ = std::stoull(ready["node_id"].get<std::string>(), nullptr, 16);
  }
  void TearDown() override {
    for (auto& n : nodes_) (void)rt_->block_on(n->shutdown());
    nodes_.clear();
    rt_->stop();
    if (up_) stop(up_);
  }

  // A started node of this process on 127.0.0.1 under the mesh key, its
  // configuration as `tune` leaves it; null (and a failure) if it did not
  // start.
  std::shared_ptr<ZoriNode> peer(const std::function<void(ZoriNodeConfig&)>& tune = {}) {
    ZoriNodeConfig c;
    c.bind_addr = SocketAddr::v4_loopback(0);
    c.psk = testing::secret_of(psk_byte_);
    c.builder_pool_size = 4;
    if (tune) tune(c);
    auto built = rt_->block_on(ZoriNode::build(EntityKeypair::generate(), std::move(c)));
    EXPECT_TRUE(built.ok() && built->ok());
    if (!built.ok() || !built->ok()) return nullptr;
    std::shared_ptr<ZoriNode> node = std::move(*built).value();
    nodes_.push_back(node);
    auto started = rt_->block_on(
        [node]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
    EXPECT_TRUE(started.ok() && started->ok());
    return node;
  }

 private:
  uint8_t psk_byte_;
};

}  // namespace zev::test

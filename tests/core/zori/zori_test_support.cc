/*
 * Makes the parts node tests start from: session keys, a session layer, routers, configurations
 * and nodes. build_node wraps try_build_node and turns its error into a test failure; start_node
 * and shutdown_node then block on the given runtime until the step is done.
 */
#include "zori_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev::zori_test {

SessionKeys keys_with_id(SessionId id) {
  auto rand_key = [] {
    ByteArray<32> b;
    random_bytes(b, "FATAL: test keys");
    return SecretBytes<32>(std::span<const uint8_t, 32>(b));
  };
  // Each call draws fresh random keys, so two sets made with the same id still do not match.
  SessionKeys k;
  k.tx_key = rand_key();
  k.rx_key = rand_key();
  k.route_hop_tx_key = rand_key();
  k.route_hop_rx_key = rand_key();
  k.remote_static.fill(0x42);
  k.session_id = id;
  // The id also goes into the first eight bytes of the hash, low byte first, so sets with
  // different ids differ there too.
  le::store64(k.handshake_hash.data(), id);
  return k;
}

std::unique_ptr<SessionLayer> make_layer(const Clock& clock, NodeId node_id, uint64_t instance,
                                         size_t pool) {
  auto l = std::make_unique<SessionLayer>(clock);
  l->node_id = node_id;
  l->node_instance = instance;
  l->builder_pool_size = pool;
  return l;
}

std::shared_ptr<Router> make_router(uint64_t capacity, uint64_t quantum) {
  auto r = Router::create(nullptr, 1, capacity, quantum, WideDuration::from_secs(30), true);
  EXPECT_TRUE(r.ok());
  // EXPECT_TRUE does not stop the test, so a failed create has to yield null here instead of
  // reading a missing value.
  return r.ok() ? std::move(r).value() : nullptr;
}

RouterItem router_item(uint8_t tag, const PeerAddr& to) {
  uint8_t b[1] = {tag};
  return RouterItem{SharedBytes::copy_of(ByteSpan(b, 1)), to};
}

ZoriNodeConfig loopback_config(uint8_t psk_fill) {
  ZoriNodeConfig c;
  c.bind_addr = SocketAddr::v4_loopback(0);
  c.psk = secret_of(psk_fill);
  c.builder_pool_size = 4;
  return c;
}

Result<std::shared_ptr<ZoriNode>, AdapterError> try_build_node(Runtime& rt, ZoriNodeConfig config,
                                                               NodeEnvironment env) {
  auto r = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(config),
                                       std::move(env)));
  // Only a failure of the runtime is turned into a fatal AdapterError; the build's own result is
  // passed on unchanged.
  if (!r.ok()) return err(AdapterError::fatal("runtime: " + r.error().message));
  return std::move(r).value();
}

std::shared_ptr<ZoriNode> build_node(Runtime& rt, ZoriNodeConfig config, NodeEnvironment env) {
  auto r = try_build_node(rt, std::move(config), std::move(env));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return std::move(r).value();
}

ZoriNodeConfig sensing_node_config(std::optional<ByteArray<32>> owner_root, bool provider) {
  ZoriNodeConfig c = loopback_config();
  c.direct_upgrade_enabled = false;
  c.pass_through.sensing_switch = true;
  c.pass_through.sensing_entity_id = owner_root;
  if (provider) c.pass_through.sensing_delivery_param = 1;
  return c;
}

bool start_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  // start_task hands back its status directly, not an awaitable, so a small coroutine carries the
  // call onto the runtime.
  auto r = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
  return r.ok() && r->ok();
}

void shutdown_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  auto r = rt.block_on(node->shutdown());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
}

size_t open_fd_count() {
  size_t n = 0;
  // The walk's own open directory is counted as well, so compare two counts and do not rely on one
  // alone.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace zev::zori_test

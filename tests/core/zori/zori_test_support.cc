#include "zori_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/random.h"

namespace zev::zori_test {

SecretBytes<32> secret_of(uint8_t fill) {
  ByteArray<32> b;
  b.fill(fill);
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

KeyPair handshake_keys(uint64_t initiator_id, uint64_t responder_id) {
  auto res_static = generate_noise_keypair();
  const auto psk = secret_of(0x5A);
  const auto prologue = handshake_prologue(initiator_id, responder_id);
  auto ini = NoiseHandshake::initiator(psk, res_static.public_key, prologue).value();
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(initiator_id >> (8 * i));
  Bytes m1 = ini.write_message(payload).value();
  (void)res.read_message(m1).value();
  Bytes m2 = res.write_message({}).value();
  (void)ini.read_message(m2).value();
  return KeyPair{std::move(ini).into_session_keys().value(),
                 std::move(res).into_session_keys().value()};
}

SessionKeys keys_with_id(SessionId id) {
  auto rand_key = [] {
    ByteArray<32> b;
    random_bytes(b, "FATAL: test keys");
    return SecretBytes<32>(std::span<const uint8_t, 32>(b));
  };
  SessionKeys k;
  k.tx_key = rand_key();
  k.rx_key = rand_key();
  k.route_hop_tx_key = rand_key();
  k.route_hop_rx_key = rand_key();
  k.remote_static.fill(0x42);
  k.session_id = id;
  for (int i = 0; i < 8; ++i) k.handshake_hash[i] = static_cast<uint8_t>(id >> (8 * i));
  return k;
}

std::unique_ptr<SessionLayer> make_layer(NodeId node_id, uint64_t instance, size_t pool) {
  auto l = std::make_unique<SessionLayer>();
  l->node_id = node_id;
  l->node_instance = instance;
  l->builder_pool_size = pool;
  return l;
}

std::unique_ptr<Runtime> make_runtime(unsigned workers) {
  RuntimeOptions o;
  o.worker_threads = workers;
  auto rt = Runtime::create(o);
  if (!rt.ok()) ADD_FAILURE() << rt.error();
  return std::move(rt).value();
}

ZoriNodeConfig loopback_config(uint8_t psk_fill) {
  ZoriNodeConfig c;
  c.bind_addr = InetAddr::v4_loopback(0);
  c.psk = secret_of(psk_fill);
  c.builder_pool_size = 4;
  return c;
}

Result<std::shared_ptr<ZoriNode>, AdapterError> try_build_node(Runtime& rt, ZoriNodeConfig config,
                                                               NodeEnvironment env) {
  auto r = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(config),
                                       std::move(env)));
  if (!r.ok()) return err(AdapterError::fatal("runtime: " + r.error().message));
  return std::move(r).value();
}

std::shared_ptr<ZoriNode> build_node(Runtime& rt, ZoriNodeConfig config, NodeEnvironment env) {
  auto r = try_build_node(rt, std::move(config), std::move(env));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    return nullptr;
  }
  return std::move(r).value();
}

void shutdown_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  auto r = rt.block_on(node->shutdown());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
}

bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t settled_sleepers(const ManualClock& clock) {
  size_t last = clock.sleepers(), same = 0;
  while (same < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = clock.sleepers();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace zev::zori_test

// A daemon moved between this process and a node in a process of its own:
// byte-identical both ways, with either side killed by SIGKILL midway or
// after the cutover, and through a lossy path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/compute/migration_handler.h"
#include "core/rpc/rpc_test_support.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/maintenance.h"
#include "core/zori/zori_test_support.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "support/self_child.h"


namespace zev {
namespace migration_process_test {
namespace {

using namespace inbound_test;

constexpr uint8_t kMoverNodeSeed = 0x78;
constexpr uint8_t kMovedDaemonSeed = 0x66;
const size_t kMovedStateSize = size_t{16} << 20;

EntityKeypair seeded_keypair(uint8_t fill) {
  ByteArray<kEntitySeedSize> seed{};
  seed.fill(fill);
  return EntityKeypair::from_secret(std::span<const uint8_t, kEntitySeedSize>(seed));
}

Bytes moved_state() {
  Bytes b(kMovedStateSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
  return b;
}

std::string state_digest(const Bytes& state) { return hex_encode(blake3(state)); }

// Both sides hear each other often, so a killed peer is given up within
// seconds.
void quick_liveness(ZoriNodeConfig& c) {
  c.heartbeat_interval = WideDuration::from_millis(300);
  c.session_timeout = WideDuration::from_secs(3);
}

// Keeps its state as bytes; events append their payload.
struct MovedDaemon : HostedDaemon {
  explicit MovedDaemon(Bytes s) : state(std::move(s)) {}
  std::string name() const override { return "moved"; }
  std::optional<Bytes> snapshot_state() override { return state; }
  Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent& e) override {
    state.insert(state.end(), e.payload.span().begin(), e.payload.span().end());
    return std::vector<Bytes>{};
  }
  Bytes state;
};

struct MovedFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<MovedDaemon>(std::move(state)));
  }
};

std::shared_ptr<MigrationHandler> mover_handler(NodeId id, Clock& clock, MigrationHooks hooks = {}) {
  return std::make_shared<MigrationHandler>(MigrationHandlerSettings{id, PeerScope{PeerScope::AnyAdmittedPeer{}}},
                                            clock, std::make_shared<DaemonRegistry>(clock),
                                            std::make_shared<DaemonFactoryRegistry>(), std::move(hooks));
}

// The digest of the daemon `handler` hosts; empty when it hosts none.
std::string hosted_digest(MigrationHandler& handler, uint64_t origin) {
  std::shared_ptr<DaemonHost> host = handler.daemons().get(origin);
  if (!host) return {};
  std::lock_guard hold(host->lock);
  return state_digest(std::static_pointer_cast<MovedDaemon>(host->daemon)->state);
}

// The other process: a node of a fixed identity with a migration handler.
// As "source" it hosts the daemon; as "target" it may restore it when the
// node in ZEV_MIG_ORCHESTRATOR orders it. It prints READY, then a STATE
// line whenever what it holds changes, and CUTOVER when its source part is
// told to cut over (with ZEV_MIG_HANG_AT_CUTOVER it then stops answering).
TEST(MigrationChildProcess, DISABLED_Serve) {
  const char* role = std::getenv("ZEV_MIG_ROLE");
  const char* orchestrator = std::getenv("ZEV_MIG_ORCHESTRATOR");
  if (!role || !orchestrator) GTEST_SKIP();
  const bool hang_at_cutover = std::getenv("ZEV_MIG_HANG_AT_CUTOVER") != nullptr;
  auto rt = testing::make_runtime(2);
  ZoriNodeConfig config = zori_test::loopback_config(0x5A);
  quick_liveness(config);
  auto built = rt->block_on(ZoriNode::build(seeded_keypair(kMoverNodeSeed), std::move(config))).value();
  ASSERT_TRUE(built.ok());
  std::shared_ptr<ZoriNode> node = *built;
  ASSERT_TRUE(zori_test::start_node(*rt, node));

  MigrationHooks hooks;
  hooks.on_cutover = [hang_at_cutover](uint64_t) {
    std::cout << "CUTOVER" << std::endl;
    while (hang_at_cutover) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  auto handler = mover_handler(node->node_id(), node->clock(), std::move(hooks));
  EntityKeypair daemon = seeded_keypair(kMovedDaemonSeed);
  const uint64_t o = daemon.origin_hash();
  if (std::string(role) == "source") {
    ASSERT_TRUE(handler->daemons()
                    .register_host(o, std::make_shared<DaemonHost>(std::make_shared<MovedDaemon>(moved_state()),
                                                                   daemon.clone()))
                    .ok());
  } else {
    handler->factories().register_factory(
        o, DaemonFactoryRegistration{std::make_shared<MovedFactory>(), std::stoull(orchestrator),
                                     make_keypair_handle(daemon.clone())});
  }
  install_migration_handler(node, handler);
  std::cout << "READY " << node->local_addr().port << " " << hex_encode(node->noise_public_key()) << std::endl;
  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    quit.store(true);
  });
  std::string shown;
  while (!quit.load()) {
    std::ostringstream state;
    state << "STATE reassembling=" << handler->reassembling(o) << " activated=" << handler->activated(o).has_value()
          << " idle=" << handler->idle() << " digest=" << hosted_digest(*handler, o);
    if (state.str() != shown) {
      shown = state.str();
      std::cout << shown << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  install_migration_handler(node, nullptr);
  zori_test::shutdown_node(*rt, node);
}

// The other side of a move in a child process, as `role`.
class MoverChild : public testing::SelfChild {
 public:
  MoverChild(const std::string& role, NodeId orchestrator, bool hang_at_cutover = false)
      : SelfChild("MigrationChildProcess.DISABLED_Serve", env_of(role, orchestrator, hang_at_cutover)) {}

  NodeId id() const { return seeded_keypair(kMoverNodeSeed).node_id(); }
  // The next line that contains `part` (or is `part`, when `whole`), within
  // 120 s of real time.
  std::optional<std::string> line_with(const std::string& part, bool whole = false) {
    return next_line([&](const std::string& line) { return whole ? line == part : line.find(part) != std::string::npos; },
                     std::chrono::seconds(120));
  }
  // Reads READY and connects `from` to the child, straight or through
  // `via` (a relay in front of the child's port).
  bool connect(Runtime& rt, LiveNode& from, std::unique_ptr<rpc_test::UdpDropProxy>* via = nullptr) {
    auto line = line_with("READY ");
    if (!line) return false;
    std::istringstream in(line->substr(6));
    uint16_t port = 0;
    std::string key_hex;
    in >> port >> key_hex;
    auto key = hex_decode(key_hex);
    if (!key.ok() || key->size() != 32) return false;
    ByteArray<32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(port));
    if (via) {
      *via = std::make_unique<rpc_test::UdpDropProxy>(SocketAddr::v4_loopback(port));
      if (!(*via)->ok()) return false;
      addr = PeerAddr::udp((*via)->front());
    }
    auto r = rt.block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                 co_return co_await from.node->connect_via(addr, k, id());
               }).value();
    return r.ok();
  }

 private:
  static std::vector<std::pair<std::string, std::string>> env_of(const std::string& role, NodeId orchestrator,
                                                                 bool hang_at_cutover) {
    std::vector<std::pair<std::string, std::string>> env = {{"ZEV_MIG_ROLE", role},
                                                            {"ZEV_MIG_ORCHESTRATOR", std::to_string(orchestrator)}};
    if (hang_at_cutover) env.emplace_back("ZEV_MIG_HANG_AT_CUTOVER", "1");
    return env;
  }
};

// This process's node, with a handler on its own 0x0500 arm.
class MigrationProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_runtime(4);
    me_ = start_live_node(*rt_, 0x5A, quick_liveness);
    ASSERT_TRUE(me_);
    // The test node records 0x0500 frames: the node's own arm goes back.
    install_migration_arm(*me_->dispatch.arms, me_->id(), me_->egress_node, sweeps_);
    handler_ = mover_handler(me_->id(), me_->node->clock());
    install_migration_handler(me_->node, handler_);
  }
  void TearDown() override {
    if (me_) {
      install_migration_handler(me_->node, nullptr);
      stop_live_node(*rt_, *me_);
    }
    rt_->stop();
  }
  uint64_t origin() const { return seeded_keypair(kMovedDaemonSeed).origin_hash(); }
  // This node hosts the daemon.
  void host_here() {
    ASSERT_TRUE(handler_->daemons()
                    .register_host(origin(), std::make_shared<DaemonHost>(std::make_shared<MovedDaemon>(moved_state()),
                                                                          seeded_keypair(kMovedDaemonSeed)))
                    .ok());
  }
  // This node may restore the daemon when it orders the move itself.
  void restore_here() {
    handler_->factories().register_factory(
        origin(), DaemonFactoryRegistration{std::make_shared<MovedFactory>(), me_->id(),
                                            make_keypair_handle(seeded_keypair(kMovedDaemonSeed))});
  }
  bool start(NodeId source, NodeId target) {
    return start_migration(*me_->node, *handler_, origin(), source, target).ok();
  }

  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<LiveNode> me_;
  std::vector<std::shared_ptr<MaintenanceSweep>> sweeps_;
  std::shared_ptr<MigrationHandler> handler_;
  const std::string digest_ = state_digest(moved_state());
};

// 16 MiB of state arrive byte for byte, with this node as the source and
// then as the target of the order it gives.
TEST_F(MigrationProcesses, SixteenMebibytesMoveByteIdenticalBothWays) {
  {
    host_here();
    MoverChild target("target", me_->id());
    ASSERT_TRUE(target.connect(*rt_, *me_));
    ASSERT_TRUE(start(me_->id(), target.id()));
    ASSERT_TRUE(target.line_with("activated=1 idle=1 digest=" + digest_));
    EXPECT_TRUE(eventually([&] { return handler_->idle(); }));
    EXPECT_FALSE(handler_->daemons().contains(origin()));
  }
  restore_here();
  MoverChild source("source", me_->id());
  ASSERT_TRUE(source.connect(*rt_, *me_));
  ASSERT_TRUE(source.line_with("digest=" + digest_));
  ASSERT_TRUE(start(source.id(), me_->id()));
  ASSERT_TRUE(eventually([&] { return handler_->activated(origin()).has_value() && handler_->idle(); },
                         std::chrono::seconds(120)));
  EXPECT_EQ(hosted_digest(*handler_, origin()), digest_);
  EXPECT_TRUE(source.line_with("STATE reassembling=0 activated=0 idle=1 digest=", true));
}

// Longer than any handshake, proof, heartbeat or acknowledgement: only the
// state's own chunks count toward a cut.
constexpr size_t kDataSized = 1000;

// The target dies midway: the source keeps the daemon and, once the peer
// is given up, no record; the target started again takes it on a retry.
TEST_F(MigrationProcesses, TargetKilledMidTransferThenARetryCompletes) {
  host_here();
  {
    // The path dies after 40 data-sized datagrams, so the kill finds the
    // transfer unfinished.
    std::unique_ptr<rpc_test::UdpDropProxy> proxy;
    MoverChild target("target", me_->id());
    ASSERT_TRUE(target.connect(*rt_, *me_, &proxy));
    proxy->cut_after(40, kDataSized);
    ASSERT_TRUE(start(me_->id(), target.id()));
    ASSERT_TRUE(target.line_with("reassembling=1"));
    target.kill_now();
  }
  ASSERT_TRUE(eventually([&] { return handler_->idle(); }, std::chrono::seconds(60)));
  EXPECT_EQ(hosted_digest(*handler_, origin()), digest_);

  MoverChild again("target", me_->id());
  ASSERT_TRUE(again.connect(*rt_, *me_));
  ASSERT_TRUE(start(me_->id(), again.id()));
  ASSERT_TRUE(again.line_with("activated=1 idle=1 digest=" + digest_));
  EXPECT_TRUE(eventually([&] { return handler_->idle() && !handler_->daemons().contains(origin()); }));
}

// The source dies midway: this node, its orchestrator and target, keeps
// neither a partial snapshot nor a record.
TEST_F(MigrationProcesses, SourceKilledMidTransferLeavesTheTargetNothing) {
  restore_here();
  std::unique_ptr<rpc_test::UdpDropProxy> proxy;
  MoverChild source("source", me_->id());
  ASSERT_TRUE(source.connect(*rt_, *me_, &proxy));
  proxy->cut_after(40, kDataSized);
  ASSERT_TRUE(start(source.id(), me_->id()));
  ASSERT_TRUE(eventually([&] { return handler_->reassembling(origin()); }, std::chrono::seconds(60)));
  source.kill_now();
  ASSERT_TRUE(eventually([&] { return handler_->idle() && !handler_->reassembling(origin()); },
                         std::chrono::seconds(60)));
  EXPECT_FALSE(handler_->daemons().contains(origin()));
}

// The source dies after it was told to cut over: the daemon stays on this
// node, the target, although the move never finished.
TEST_F(MigrationProcesses, SourceKilledAfterCutoverLeavesTheDaemonOnTheTarget) {
  restore_here();
  MoverChild source("source", me_->id(), /*hang_at_cutover=*/true);
  ASSERT_TRUE(source.connect(*rt_, *me_));
  ASSERT_TRUE(start(source.id(), me_->id()));
  ASSERT_TRUE(source.line_with("CUTOVER"));
  source.kill_now();
  ASSERT_TRUE(eventually([&] { return handler_->idle(); }, std::chrono::seconds(60)));
  EXPECT_EQ(hosted_digest(*handler_, origin()), digest_);
}

// One datagram in a hundred lost each way: the move still completes.
TEST_F(MigrationProcesses, MovesThroughOnePercentLoss) {
  host_here();
  std::unique_ptr<rpc_test::UdpDropProxy> proxy;
  MoverChild target("target", me_->id());
  ASSERT_TRUE(target.connect(*rt_, *me_, &proxy));
  proxy->set_loss_every(100);
  ASSERT_TRUE(start(me_->id(), target.id()));
  ASSERT_TRUE(target.line_with("activated=1 idle=1 digest=" + digest_));
  EXPECT_GT(proxy->lost(), 0u);
  EXPECT_TRUE(eventually([&] { return handler_->idle() && !handler_->daemons().contains(origin()); }));
  stop_live_node(*rt_, *me_);
}

}  // namespace
}  // namespace migration_process_test
}  // namespace zev

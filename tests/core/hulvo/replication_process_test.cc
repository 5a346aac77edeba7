// A replica in a process of its own, killed with SIGKILL and started again
// on the same directory, catches up with the leader of this process.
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

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/hulvo/replication_mesh.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/zori_test_support.h"
#include "platform/hex.h"
#include "support/self_child.h"
#include "support/temp_dir.h"


namespace zev {
namespace {

using namespace inbound_test;

// Runs one replicated channel over three members, two in the test process and one in a child
// process that executes the disabled test below. The parent hands the child its directory and the
// pinned ids through the environment, then follows it through the READY and TAIL lines on its
// standard output. READY carries the port and key the parent needs to connect, so it must be read
// before connecting. TAIL lines carry the whole contents, so a match proves the entries equal and
// not just their number.
constexpr uint8_t kChildSeed = 0x77;

// A fixed seed gives the same node id in both processes, so the parent can pin the replica before
// it runs, and a restarted child returns as the same member.
EntityKeypair child_keypair() {
  ByteArray<kEntitySeedSize> seed{};
  seed.fill(kChildSeed);
  return EntityKeypair::from_secret(std::span<const uint8_t, kEntitySeedSize>(seed));
}

ReplicationConfig replication(std::vector<NodeId> pinned) {
  ReplicationConfig c;
  c.heartbeat_ms = 100;
  // Must stay ahead of the move below, which takes the vector's contents. The first id becomes the
  // pinned leader, so callers' order matters.
  c.leader_pinned = pinned.front();
  c.placement = PlacementStrategy::pinned_to(std::move(pinned));
  return c;
}

HulvoFileConfig file_config(std::vector<NodeId> pinned) {
  HulvoFileConfig fc;
  fc.persistent = true;
  fc.fsync_policy = FsyncPolicy::every_n(1);
  fc.replication = replication(std::move(pinned));
  return fc;
}

// Text of every entry, one per line: what both sides compare.
std::string digest(const HulvoFile& f) {
  std::string out;
  for (const auto& e : f.read_range(0, UINT64_MAX)) {
    out.append(e.payload.data(), e.payload.data() + e.payload.size());
    // A comma rather than a newline keeps the digest on one TAIL line: entries e0 and e1 give
    // "e0,e1,".
    out += ',';
  }
  return out;
}

// The replica process: a node with a fixed identity holding the channel in
// ZEV_REPL_DIR; prints its tail and contents until told to quit.
TEST(ReplicaChildProcess, DISABLED_Serve) {
  const char* dir = std::getenv("ZEV_REPL_DIR");
  const char* pinned_text = std::getenv("ZEV_REPL_PINNED");
  // Without the variables the test skips, so running disabled tests by hand doesn't leave it
  // waiting on standard input.
  if (!dir || !pinned_text) GTEST_SKIP();
  std::vector<NodeId> pinned;
  std::istringstream pin(pinned_text);
  for (NodeId id; pin >> id;) pinned.push_back(id);
  auto rt = testing::make_runtime(2);
  auto built = rt->block_on(ZoriNode::build(child_keypair(), zori_test::loopback_config(0x5A))).value();
  ASSERT_TRUE(built.ok());
  std::shared_ptr<ZoriNode> node = *built;
  auto started =
      rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
  ASSERT_TRUE(started.ok() && started->ok());
  Hulvo store;
  store.with_persistent_dir(dir).with_runtime(*rt);
  auto wiring = enable_mesh_replication(*node, store, *rt);
  HulvoFile f = HulvoFile::open(store, "orders", file_config(pinned)).value();
  // ready_of() parses these fields in this order. The tail is what the directory held, since the
  // parent can't connect before it has read the port. std::endl flushes, as a piped stdout would
  // otherwise hold the line back.
  std::cout << "READY " << node->local_addr().port << " " << f.state_u64() << " "
            << hex_encode(node->noise_public_key()) << std::endl;
  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::string line;
    // Blocks, hence the thread of its own. End of input ends the loop just as "quit" does.
    while (std::getline(std::cin, line) && line != "quit") {
    }
    quit.store(true);
  });
  // Differs from any tail expected here, so the first pass prints even an empty file.
  uint64_t shown = UINT64_MAX;
  while (!quit.load()) {
    // Read before the digest, so an entry landing in between can show under the older tail; the
    // next pass then prints the new tail.
    const uint64_t tail = f.state_u64();
    if (tail != shown) {
      std::cout << "TAIL " << tail << " " << digest(f) << std::endl;
      shown = tail;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  wiring->stop_all();
  (void)f.close();
  zori_test::shutdown_node(*rt, node);
}

// The replica in a child process, holding `dir` and pinning `pinned`.
class ReplicaChild : public testing::SelfChild {
 public:
  ReplicaChild(const std::string& dir, const std::vector<NodeId>& pinned)
      : SelfChild("ReplicaChildProcess.DISABLED_Serve", {{"ZEV_REPL_DIR", dir}, {"ZEV_REPL_PINNED", pins(pinned)}}) {}
  // The next line starting with `prefix` (and, when given, equal to `whole`)
  // within 60 s of real time.
  std::optional<std::string> line_starting(const std::string& prefix, const std::string& whole = {}) {
    // rfind at position 0 tests the start of the line only.
    return next_line([&](const std::string& line) { return line.rfind(prefix, 0) == 0 && (whole.empty() || line == whole); },
                     std::chrono::seconds(60));
  }

 private:
  // Static because it runs while the base class is being initialised.
  static std::string pins(const std::vector<NodeId>& pinned) {
    std::string pin;
    for (NodeId id : pinned) pin += std::to_string(id) + " ";
    return pin;
  }
};

struct Ready {
  uint16_t port = 0;
  uint64_t tail = 0;
  ByteArray<32> key{};
};

std::optional<Ready> ready_of(ReplicaChild& child) {
  auto line = child.line_starting("READY ");
  if (!line) return std::nullopt;
  std::istringstream in(line->substr(6));
  Ready r;
  std::string key_hex;
  in >> r.port >> r.tail >> key_hex;
  auto key = hex_decode(key_hex);
  // The size check protects the copy into the 32-byte array; a line cut short before the key also
  // ends here.
  if (!key.ok() || key->size() != 32) return std::nullopt;
  std::copy(key->begin(), key->end(), r.key.begin());
  return r;
}

TEST(ReplicationProcesses, AReplicaKilledAndStartedAgainCatchesUp) {
  auto rt = testing::make_runtime(4);
  testing::TempDir tmp;
  auto a = start_live_node(*rt);
  auto b = start_live_node(*rt);
  ASSERT_TRUE(a && b);
  const NodeId c_id = child_keypair().node_id();
  // The local node a comes first and so is the pinned leader.
  const std::vector<NodeId> pinned = {a->id(), b->id(), c_id};
  auto connect = [&](LiveNode& from, const PeerAddr& addr, const ByteArray<32>& key, NodeId id) {
    auto r = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                 co_return co_await from.node->connect_via(addr, key, id);
               }).value();
    // A fatal assertion in a lambda leaves only the lambda, so the test itself carries on after a
    // failed connect.
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  connect(*a, b->addr(), b->node->noise_public_key(), b->id());

  Hulvo sa, sb;
  sa.with_persistent_dir(tmp.path() + "/a").with_runtime(*rt);
  sb.with_persistent_dir(tmp.path() + "/b").with_runtime(*rt);
  auto wa = enable_mesh_replication(*a->node, sa, *rt);
  auto wb = enable_mesh_replication(*b->node, sb, *rt);
  HulvoFile fa = HulvoFile::open(sa, "orders", file_config(pinned)).value();
  HulvoFile fb = HulvoFile::open(sb, "orders", file_config(pinned)).value();
  const ChannelId chan = ChannelId::derive("orders");
  // Appends go through fa, so its node must lead first.
  ASSERT_TRUE(eventually([&] { return wa->runtime_of(chan)->role() == ReplicaRole::Leader; }));

  const std::string child_dir = tmp.path() + "/c";
  auto append = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      const std::string p = "e" + std::to_string(i);
      ASSERT_TRUE(fa.append(ByteSpan(reinterpret_cast<const uint8_t*>(p.data()), p.size())).ok());
    }
  };
  {
    // The scope destroys the first child before a second one opens the same directory.
    ReplicaChild child(child_dir, pinned);
    ASSERT_TRUE(child.running());
    auto ready = ready_of(child);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->tail, 0u);
    const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(ready->port));
    connect(*a, addr, ready->key, c_id);
    connect(*b, addr, ready->key, c_id);
    append(0, 40);
    // The expected text is built once, after all 40 appends, so earlier TAIL lines can't match.
    ASSERT_TRUE(child.line_starting("TAIL 40 ", "TAIL 40 " + digest(fa)));
    child.kill_now();  // SIGKILL: no close, no flush beyond what each apply did
  }
  // Entries 40 to 64 are written while no replica process runs, so the restarted one must fetch
  // them: 40 + 25 = 65.
  append(40, 25);
  ReplicaChild again(child_dir, pinned);
  ASSERT_TRUE(again.running());
  auto ready = ready_of(again);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->tail, 40u);  // every applied chunk was flushed before the kill
  // The address is built afresh from the new READY line, as the restarted process reports its own
  // port.
  const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(ready->port));
  connect(*a, addr, ready->key, c_id);
  connect(*b, addr, ready->key, c_id);
  ASSERT_TRUE(again.line_starting("TAIL 65 ", "TAIL 65 " + digest(fa)));
  // Polled because nothing so far has waited for the second local member.
  ASSERT_TRUE(eventually([&] { return digest(fb) == digest(fa); }));

  wa->stop_all();
  wb->stop_all();
  (void)fa.close();
  (void)fb.close();
  stop_live_node(*rt, *a);
  stop_live_node(*rt, *b);
  rt->stop();
}

}  // namespace
}  // namespace zev

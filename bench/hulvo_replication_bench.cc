// Hulvo replication between three started nodes on loopback: throughput
// from a leader to two replicas beside local appends of the same entries,
// the catch-up of a replica that is far behind, and the time from a
// leader's loss to the first append its successor acknowledges.
// ZEV_HULVO_BENCH_CATCHUP_1GIB=1 adds the catch-up of a replica 1 GiB behind;
// ZEV_HULVO_BENCH_RCVBUF=<bytes> sets the nodes' UDP receive buffer (a run
// of 4 KiB entries is 64 datagrams, more than the default buffer holds when
// the replica falls behind, and a lost part ends the run).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <optional>
#include <thread>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/hulvo/replication_budget.h"
#include "core/hulvo/replication_mesh.h"
#include "core/identity/entity.h"
#include "core/zori/node.h"
#include "platform/runtime.h"

namespace {

using namespace zev;
using Clock = std::chrono::steady_clock;

struct Holder {
  std::shared_ptr<ZoriNode> node;
  std::optional<Hulvo> store;
  std::shared_ptr<MeshReplication> wiring;
  std::optional<HulvoFile> file;
  bool stopped = false;

  ReplicaRole role() const {
    auto r = wiring ? wiring->runtime_of(ChannelId::derive("bench/repl")) : nullptr;
    return r ? r->role() : ReplicaRole::Idle;
  }
};

std::shared_ptr<ZoriNode> started_node(Runtime& rt) {
  ZoriNodeConfig c;
  c.bind_addr = SocketAddr::v4_loopback(0);
  ByteArray<32> psk{};
  psk.fill(0x42);
  c.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
  c.builder_pool_size = 8;
  if (const char* rcvbuf = std::getenv("ZEV_HULVO_BENCH_RCVBUF")) c.recv_buffer_size = std::strtoull(rcvbuf, nullptr, 10);
  auto r = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(c)));
  if (!r.ok() || !r->ok()) bug("bench node build failed");
  auto node = std::move(*r).value();
  auto s = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
  if (!s.ok() || !s->ok()) bug("bench node start failed");
  return node;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(600)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Mesh {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  BenchScratch scratch{"repl", true};
  Holder nodes[3];
  ReplicationConfig config;
  bool persistent = true;

  explicit Mesh(bool persistent_files = true) : persistent(persistent_files) {
    for (auto& h : nodes) h.node = started_node(*rt);
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 3; ++j) {
        auto a = nodes[i].node, b = nodes[j].node;
        bench_connect(*rt, a, b);
      }
    }
    config.heartbeat_ms = 100;
    // The leader serves all its replicas out of one token bucket of
    // fraction x 125 MB/s; the most a channel may be given.
    config.replication_budget_fraction = 1.0f;
    config.placement =
        PlacementStrategy::pinned_to({nodes[0].node->node_id(), nodes[1].node->node_id(), nodes[2].node->node_id()});
    config.leader_pinned = nodes[0].node->node_id();
    for (int i = 0; i < 3; ++i) open(i);
    if (!wait_until([&] { return nodes[0].role() == ReplicaRole::Leader; })) bug("no leader");
  }
  ~Mesh() {
    for (int i = 0; i < 3; ++i) close(i);
    for (auto& h : nodes) {
      if (!h.stopped) (void)rt->block_on([&]() -> asio::awaitable<void> { (void)co_await h.node->shutdown(); });
    }
  }
  void open(int i) {
    Holder& h = nodes[i];
    h.store.emplace();
    h.store->with_persistent_dir(scratch.dir + "/n" + std::to_string(i)).with_runtime(*rt);
    h.wiring = enable_mesh_replication(*h.node, *h.store, *rt);
    HulvoFileConfig fc;
    fc.persistent = persistent;
    fc.replication = config;
    h.file = HulvoFile::open(*h.store, "bench/repl", fc).value();
  }
  void close(int i) {
    Holder& h = nodes[i];
    if (h.wiring) h.wiring->stop_all();
    if (h.file) (void)h.file->close();
    h.file.reset();
    h.wiring.reset();
    h.store.reset();
  }
  void kill(int i) {
    close(i);
    (void)rt->block_on([&]() -> asio::awaitable<void> { (void)co_await nodes[i].node->shutdown(); });
    nodes[i].stopped = true;
  }
};

// A burst of 2000 entries mostly measures how fast a run starts; a
// sustained batch (16 MiB of entries) shows whether the replicas keep up.
constexpr int64_t kBurst = 2000;
const int64_t kSustainedBytes = full_or_smoke(int64_t{16} << 20, int64_t{256} << 10);

int64_t batch_of(const benchmark::State& state) {
  return state.range(2) != 0 ? std::max<int64_t>(kBurst, kSustainedBytes / state.range(0)) : kBurst;
}

// Per iteration: a batch appended on the leader until both replicas hold it
// (persistent files: each applied chunk is flushed on the replica).
void BM_ReplicateToTwo(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool persistent = state.range(1) != 0;
  const int64_t batch = batch_of(state);
  Mesh mesh(persistent);
  const Bytes payload(size, 0x5a);
  HulvoFile& leader = *mesh.nodes[0].file;
  // Steady state: one entry through first, so that each replica's next
  // request already waits at the leader when the first batch starts.
  (void)leader.append(payload);
  if (!wait_until([&] { return mesh.nodes[1].file->state_u64() == 1 && mesh.nodes[2].file->state_u64() == 1; })) {
    state.SkipWithError("no replication before the batches");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto& served = mesh.nodes[0].wiring->counters()->bytes_served;
  const uint64_t served_before = served.load();
  const auto started = Clock::now();
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) (void)leader.append(payload);
    const uint64_t tail = leader.state_u64();
    if (!wait_until([&] {
          return mesh.nodes[1].file->state_u64() == tail && mesh.nodes[2].file->state_u64() == tail;
        })) {
      state.SkipWithError("replicas did not catch up");
      break;
    }
  }
  // Share of the leader's byte budget the runs used (a full bucket to start
  // with, then its refill): near 1 the budget, not the node, sets the pace.
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  const double allowance = mesh.config.replication_budget_fraction * TokenBucket::kLinkBytesPerSec * (1.0 + secs);
  state.counters["budget_used"] = static_cast<double>(served.load() - served_before) / allowance;
  const auto& c = *mesh.nodes[1].wiring->counters();
  state.counters["requests"] = static_cast<double>(c.requests_sent.load());
  state.counters["chunks"] = static_cast<double>(c.chunks_applied.load());
  state.counters["lost"] = static_cast<double>(c.lost_parts.load());
  state.counters["flushes"] = static_cast<double>(c.runs_flushed.load());
  state.counters["skips"] = static_cast<double>(c.skip_aheads.load());
  state.counters["queue_full"] = static_cast<double>(mesh.nodes[1].wiring->drops().queue_full.load());
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
  state.SetLabel(std::string(persistent ? "persistent" : "memory") + (state.range(2) ? ", sustained" : ", burst") +
                 ", leader to two replicas");
}

// The same batches appended locally (the baseline).
void BM_LocalAppendBatch(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool persistent = state.range(1) != 0;
  const int64_t batch = batch_of(state);
  BenchScratch s{"repl", true};
  auto rt = bench_runtime(2);
  Hulvo store;
  store.with_persistent_dir(s.dir).with_runtime(*rt);
  HulvoFileConfig fc;
  fc.persistent = persistent;
  HulvoFile f = HulvoFile::open(store, "bench/local", fc).value();
  const Bytes payload(size, 0x5a);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) (void)f.append(payload);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
  state.SetLabel(std::string(persistent ? "persistent" : "memory") + (state.range(2) ? ", sustained" : ", burst") +
                 ", local");
  (void)f.close();
}

// A replica whose store was away while the leader took `MiB` of 4 KiB
// entries, from its return until it holds them all.
void BM_CatchUp(benchmark::State& state) {
  const int64_t mib = state.range(0);
  if (mib > 64 && !std::getenv("ZEV_HULVO_BENCH_CATCHUP_1GIB")) {
    bench_skip(state, "set ZEV_HULVO_BENCH_CATCHUP_1GIB=1 to run");
    return;
  }
  std::optional<Mesh> mesh;
  for (auto _ : state) {
    state.PauseTiming();
    mesh.reset();
    mesh.emplace();
    mesh->close(2);
    const Bytes payload(4096, 0x33);
    HulvoFile& leader = *mesh->nodes[0].file;
    for (int64_t i = 0; i < mib * 256; ++i) (void)leader.append(payload);
    const uint64_t tail = leader.state_u64();
    if (!wait_until([&] { return mesh->nodes[1].file->state_u64() == tail; })) bug("replica 1 behind");
    state.ResumeTiming();
    mesh->open(2);
    if (!wait_until([&] { return mesh->nodes[2].file->state_u64() == tail; })) {
      state.SkipWithError("replica did not catch up");
      break;
    }
  }
  mesh.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * (1 << 20)));
}

// From the leader's loss to the first append acknowledged by its successor.
void BM_Failover(benchmark::State& state) {
  std::optional<Mesh> mesh;
  for (auto _ : state) {
    state.PauseTiming();
    mesh.reset();
    mesh.emplace();
    (void)mesh->nodes[0].file->append(Bytes(100, 1));
    if (!wait_until([&] { return mesh->nodes[1].file->state_u64() == 1 && mesh->nodes[2].file->state_u64() == 1; })) {
      bug("no replication before the kill");
    }
    state.ResumeTiming();
    mesh->kill(0);
    Holder* next = nullptr;
    if (!wait_until([&] {
          const bool a = mesh->nodes[1].role() == ReplicaRole::Leader;
          const bool b = mesh->nodes[2].role() == ReplicaRole::Leader;
          if (a != b) next = a ? &mesh->nodes[1] : &mesh->nodes[2];
          return a != b;
        })) {
      state.SkipWithError("no new leader");
      break;
    }
    if (!next->file->append(Bytes(100, 2)).ok()) bug("append on the new leader failed");
  }
  mesh.reset();
}

// The leader's per-packet cost, split: encoding a full response part, then
// the whole send through the node (encode, seal, the control stream, the
// peer lookups, the datagram) to a started peer, beside a bare sendto of
// a datagram of the same size between two loopback sockets.
constexpr int kSends = 256;

SyncResponse full_part() {
  SyncResponse r{0, 0, 1, {}};
  const size_t len = kReplicationFrameMax - kSyncResponseHeadSize - kChunkEntryOverhead;
  r.entries.push_back(ChunkEntry{0, HulvoBytes(Bytes(len, 0x11))});
  return r;
}

void BM_EncodeResponsePart(benchmark::State& state) {
  const SyncResponse part = full_part();
  const ReplicationBody body = part;
  const ChannelId chan = ChannelId::derive("bench/repl");
  for (auto _ : state) {
    Bytes b = encode_replication_message(chan, body);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sync_response_size(part.entries)));
}

asio::awaitable<void> send_parts(ReplicationTransport& t, NodeId to, const SyncResponse& part, int n) {
  const ChannelId chan = ChannelId::derive("bench/send");
  for (int i = 0; i < n; ++i) {
    SyncResponse copy = part;
    auto sent = co_await t.send_sync_response(to, chan, std::move(copy));
    if (!sent.ok()) bug("bench send failed: " + sent.error().message());
  }
}

// The parts of BM_NodeSendResponsePart as runs of 32 through send_many:
// sealed together and handed to the socket in one batched call per run.
constexpr int kRunParts = 32;

asio::awaitable<void> send_runs(ReplicationTransport& t, NodeId to, const SyncResponse& part, int n) {
  const ChannelId chan = ChannelId::derive("bench/send");
  for (int i = 0; i < n; i += kRunParts) {
    std::vector<ReplicationBody> run(kRunParts, ReplicationBody(part));
    auto sent = co_await t.send_many(to, chan, std::move(run));
    if (!sent.ok()) bug("bench send failed: " + sent.error().message());
  }
}

using PartSender = asio::awaitable<void> (*)(ReplicationTransport&, NodeId, const SyncResponse&, int);

void node_send(benchmark::State& state, PartSender send) {
  auto rt = bench_runtime(4);
  auto a = started_node(*rt), b = started_node(*rt);
  bench_connect(*rt, a, b);
  NodeReplicationTransport t(a->control_egress());
  const SyncResponse part = full_part();
  const NodeId to = b->node_id();
  for (auto _ : state) {
    (void)rt->block_on([&]() -> asio::awaitable<void> { co_await send(t, to, part, kSends); });
  }
  state.SetItemsProcessed(state.iterations() * kSends);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSends * sync_response_size(part.entries)));
  for (auto& n : {a, b}) (void)rt->block_on([&]() -> asio::awaitable<void> { (void)co_await n->shutdown(); });
}

void BM_NodeSendResponsePart(benchmark::State& state) { node_send(state, send_parts); }
void BM_NodeSendResponseParts(benchmark::State& state) { node_send(state, send_runs); }

void BM_RawLoopbackSendto(benchmark::State& state) {
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0), rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tv{0, 100000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    uint8_t buf[9000];
    while (!done.load()) (void)::recv(rx, buf, sizeof buf, 0);
  });
  const Bytes datagram(kMaxChunk, 0x11);
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      (void)::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  done = true;
  drain.join();
  ::close(tx);
  ::close(rx);
  state.SetItemsProcessed(state.iterations() * kSends);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSends * datagram.size()));
}

}  // namespace

BENCHMARK(BM_EncodeResponsePart);
BENCHMARK(BM_NodeSendResponsePart)->UseRealTime();
BENCHMARK(BM_NodeSendResponseParts)->UseRealTime();
BENCHMARK(BM_RawLoopbackSendto)->UseRealTime();

// {entry size, persistent, sustained}
void sizes_and_modes(benchmark::internal::Benchmark* b) {
  for (int64_t sustained : {0, 1}) {
    for (int64_t persistent : {0, 1}) {
      for (int64_t size : bench_sizes({100, 4096})) b->Args({size, persistent, sustained});
    }
  }
}
BENCHMARK(BM_LocalAppendBatch)->Apply(sizes_and_modes)->Iterations(full_or_smoke(10, 1))->UseRealTime();
BENCHMARK(BM_ReplicateToTwo)->Apply(sizes_and_modes)->Iterations(full_or_smoke(5, 1))->UseRealTime();
BENCHMARK(BM_CatchUp)->ZEV_BENCH_SIZES(16, 1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Failover)->Iterations(full_or_smoke(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);


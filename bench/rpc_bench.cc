// RPC calls between two nodes on loopback beside NATS request-reply in the
// same run: the nats-server this program starts on a free loopback port,
// with a requester and a responder over the NATS C client. Small calls
// (64-byte body and answer) with 1, 16 and 64 callers: p50, p99 and calls
// per second; answers of 1 MiB (a 1,048,569-byte body, 256 fragments on our
// side) with 1 and 8 at once: MB/s and time per answer.
//
// Overload, ours alone: calls/s of one registration while a slow caller
// (one whose answers are lost on its path, so every call of it runs to its
// deadline) keeps 32 calls open on it; a burst into one registration's
// request queue (1024 frames) with the drops it counts; the CPU of 1000
// calls waiting for their answers against the idle pair.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/channels/channel_config.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/node.h"

#ifdef ZEV_HAVE_NATS
#include <nats/nats.h>
#endif

extern char** environ;

namespace zev {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kSmall = 64;
constexpr size_t kLargeBody = 1'048'569;  // an encoding of exactly 1 MiB

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

SharedBytes payload(size_t n) { return SharedBytes::copy_of(Bytes(n, 0x5A)); }

// Callers that stay for a whole benchmark, the benchmark's own thread one of
// them: a round of calls at once starts no thread, ours or NATS's.
class Callers {
 public:
  explicit Callers(int n) {
    for (int i = 1; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;
  ~Callers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      ++round_;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Every caller runs `call` once; true when each returned true.
  bool round(const std::function<bool()>& call) {
    {
      std::lock_guard lock(mu_);
      call_ = &call;
      pending_ = threads_.size();
      failed_ = false;
      ++round_;
    }
    start_.notify_all();
    const bool mine = call();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    return mine && !failed_;
  }

 private:
  void work() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<bool()>* call = nullptr;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        if (stop_) return;
        call = call_;
      }
      const bool ok = (*call)();
      std::lock_guard lock(mu_);
      if (!ok) failed_ = true;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<bool()>* call_ = nullptr;
  uint64_t round_ = 0;
  size_t pending_ = 0;
  bool failed_ = false;
  bool stop_ = false;
};

struct OurPair {
  std::unique_ptr<Runtime> rt = bench_runtime(bench_node_workers(4));
  std::shared_ptr<ZoriNode> server;
  std::shared_ptr<ZoriNode> client;
  std::vector<ServeHandle> handles;

  std::shared_ptr<ZoriNode> node() { return bench_loopback_node(*rt); }

  OurPair() {
    server = node();
    client = node();
    server->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    bench_connect(*rt, client, server);
    auto p = rt->block_on([this]() -> asio::awaitable<Status<AdapterError>> {
                 co_return co_await client->prove_identity(server->node_id());
               }).value();
    if (!p.ok()) std::abort();
    serve("bench.echo", std::make_shared<FunctionRpcHandler>(
                            [](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                              RpcResponse r;
                              r.body = req.body;
                              co_return r;
                            }));
    auto big = payload(kLargeBody);
    serve("bench.large", std::make_shared<FunctionRpcHandler>(
                             [big](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
                               RpcResponse r;
                               r.body = big;
                               co_return r;
                             }));
  }
  // On the blocking pool: serve_rpc may wait for the announce lock.
  void serve(std::string name, std::shared_ptr<RpcHandler> h) {
    auto fn = [&] { return serve_rpc(server, name, h); };
    auto joined =
        rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
              auto job = rt->spawn_blocking(fn);
              co_return co_await std::move(job);
            }).value();
    if (!joined.ok() || !joined.value().ok()) std::abort();
    handles.push_back(std::move(joined).value().value());
  }
  bool call(const std::string& service, SharedBytes body, size_t want) {
    auto r = rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 co_return co_await call_rpc(client, server->node_id(), service, body);
               }).value();
    if (!r.ok()) {
      std::lock_guard lock(mu);
      last_error = r.error().message();
    } else if (r->body.size() != want) {
      std::lock_guard lock(mu);
      last_error = "status " + std::to_string(r->status) + ": " +
                   std::string(as_chars(r->body.span().first(std::min<size_t>(r->body.size(), 160))));
    }
    return r.ok() && r->body.size() == want;
  }
  std::mutex mu;
  std::string last_error;
};

OurPair& ours() {
  static OurPair* p = new OurPair();  // kept to exit: nodes and runtime die with the process
  return *p;
}

void report_latency(benchmark::State& state, std::vector<SteadyClock::duration>& d) {
  LatencySamples s;
  for (auto x : d) s.add(x);
  s.report(state);
}

void BM_OurSmallCall(benchmark::State& state) {
  OurPair& p = ours();
  std::vector<SteadyClock::duration> lat;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    if (!p.call("bench.echo", payload(kSmall), kSmall)) {
      std::lock_guard lock(p.mu);
      state.SkipWithError(("call failed: " + p.last_error).c_str());
      break;
    }
    lat.push_back(SteadyClock::now() - start);
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  report_latency(state, lat);
}

// Stream-control traffic of a run: the provider's retransmissions and
// sendmmsg calls, the caller's grant and NACK datagrams.
struct StreamTraffic {
  uint64_t retransmits = 0;
  uint64_t batches = 0;
  uint64_t datagrams = 0;
  uint64_t grants = 0;
  uint64_t nacks = 0;

  static StreamTraffic of(OurPair& p) {
    const StreamControlStats& s = *p.server->egress()->stream_control->stats;
    const StreamControlStats& c = *p.client->egress()->stream_control->stats;
    const TransportCounters& t = p.server->egress()->transport.counters();
    return {s.retransmitted_packets.load(), t.udp_batches.load(), t.udp_sent.load(),
            c.window_packets.load(), c.nack_packets.load()};
  }
};

void BM_OurLargeAnswer(benchmark::State& state) {
  OurPair& p = ours();
  const int at_once = static_cast<int>(state.range(0));
  const StreamTraffic before = StreamTraffic::of(p);
  const double cpu0 = process_cpu_seconds();
  Callers callers(at_once);
  const std::function<bool()> call = [&] { return p.call("bench.large", payload(1), kLargeBody); };
  for (auto _ : state) {
    if (!callers.round(call)) {
      std::lock_guard lock(p.mu);
      state.SkipWithError(("large call failed: " + p.last_error).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * at_once * kLargeBody);
  const StreamTraffic after = StreamTraffic::of(p);
  const double answers = std::max<double>(1.0, static_cast<double>(state.iterations()) * at_once);
  state.counters["cpu_ms_per_answer"] = (process_cpu_seconds() - cpu0) * 1e3 / answers;
  state.counters["retransmits_per_answer"] = static_cast<double>(after.retransmits - before.retransmits) / answers;
  state.counters["sends_per_answer"] = static_cast<double>(after.batches - before.batches) / answers;
  state.counters["datagrams_per_answer"] = static_cast<double>(after.datagrams - before.datagrams) / answers;
  state.counters["grants_per_answer"] = static_cast<double>(after.grants - before.grants) / answers;
  state.counters["nacks_per_answer"] = static_cast<double>(after.nacks - before.nacks) / answers;
}

// Callers of the small-call benchmarks: 1 and 16, and 64 in a measuring run.
void small_call_threads(BenchmarkDef* b) {
  b->Threads(1)->Threads(16);
  if (!bench_smoke()) b->Threads(64);
}

BENCHMARK(BM_OurSmallCall)->Apply(small_call_threads)->UseRealTime()->MinTime(bench_min_time(2.0));
BENCHMARK(BM_OurLargeAnswer)->ZEV_BENCH_SIZES(1, 8)->UseRealTime()->MinTime(bench_min_time(2.0));

// ---- overload ----

// Relays UDP between one client and a node; what the node sends back is lost
// once `dropping` is set.
class LossyRelay {
 public:
  explicit LossyRelay(SocketAddr server) : server_(server) {
    front_ = bound(front_addr_);
    SocketAddr unused;
    back_ = bound(unused);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_.store(true);
    thread_.join();
    close(front_);
    close(back_);
  }
  SocketAddr front() const { return front_addr_; }
  std::atomic<bool> dropping{false};

 private:
  static int bound(SocketAddr& out) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    const unsigned len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) std::abort();
    socklen_t got = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
    out = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), got).value();
    return fd;
  }
  void run() {
    sockaddr_storage server{};
    const unsigned server_len = server_.to_sockaddr(server);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        client_len = sizeof client;
        const ssize_t n = recvfrom(front_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n >= 0) {
          sendto(back_, buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&server), server_len);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = recv(back_, buf.data(), buf.size(), 0);
        if (n >= 0 && client_len > 0 && !dropping.load()) {
          sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&client), client_len);
        }
      }
    }
  }

  SocketAddr server_;
  SocketAddr front_addr_;
  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A third node that reaches the pair's server through a LossyRelay and keeps
// 32 calls open on "bench.echo", one every 500 ms per thread (its deadline).
struct SlowCaller {
  OurPair& pair;
  std::shared_ptr<ZoriNode> node;
  std::unique_ptr<LossyRelay> relay;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ended{0};
  std::vector<std::thread> threads;

  explicit SlowCaller(OurPair& p) : pair(p) {
    node = bench_loopback_node(*p.rt);
    relay = std::make_unique<LossyRelay>(p.server->local_addr());
    auto c = p.rt->block_on([this]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                   co_return co_await node->connect_via(PeerAddr::udp(relay->front()),
                                                        pair.server->noise_public_key(),
                                                        pair.server->node_id());
                 }).value();
    if (!c.ok()) std::abort();
    auto proven = p.rt->block_on([this]() -> asio::awaitable<Status<AdapterError>> {
                        co_return co_await node->prove_identity(pair.server->node_id());
                      }).value();
    if (!proven.ok()) std::abort();
    // One answered call puts the reply subscription in place.
    if (!call(std::nullopt)) std::abort();
    relay->dropping.store(true);
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([this] {
        while (!stop.load()) {
          // Once its path is declared dead its calls fail at once; it still
          // keeps one call open per thread rather than spinning.
          const auto until = SteadyClock::now() + 500ms;
          (void)call(node->clock().now() + 500ms);
          std::this_thread::sleep_until(until);
          ended.fetch_add(1);
        }
      });
    }
  }
  ~SlowCaller() {
    stop.store(true);
    for (auto& t : threads) t.join();
  }
  bool call(std::optional<Instant> deadline) {
    auto r = pair.rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                      RpcCallOptions o;
                      o.deadline = deadline;
                      co_return co_await call_rpc(node, pair.server->node_id(), "bench.echo",
                                                  payload(kSmall), std::move(o));
                    }).value();
    return r.ok();
  }
};

void BM_OurSmallCallBesideASlowCaller(benchmark::State& state) {
  OurPair& p = ours();
  static SlowCaller* slow = nullptr;
  if (state.thread_index() == 0) slow = new SlowCaller(p);
  // Failed calls are counted, not fatal: how many fail is part of the
  // answer.
  std::vector<SteadyClock::duration> lat;
  uint64_t failed = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    if (!p.call("bench.echo", payload(kSmall), kSmall)) {
      ++failed;
      continue;
    }
    lat.push_back(SteadyClock::now() - start);
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(lat.size()), benchmark::Counter::kIsRate);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
  report_latency(state, lat);
  if (state.thread_index() == 0) {
    std::lock_guard lock(p.mu);
    if (failed > 0) std::fprintf(stderr, "slow-caller run, last failure: %s\n", p.last_error.c_str());
  }
  if (state.thread_index() == 0) {
    state.counters["slow_calls_ended"] = static_cast<double>(slow->ended.load());
    delete slow;
    slow = nullptr;
  }
}

BENCHMARK(BM_OurSmallCallBesideASlowCaller)->Threads(16)->UseRealTime()->MinTime(bench_min_time(2.0));

// Offers a burst straight to the registration's channel handler, as the
// inbound path does, faster than its request loop takes frames; the loop
// drops each frame at once (it names no peer), so only the queue sheds.
void BM_OurRequestQueueBurst(benchmark::State& state) {
  OurPair& p = ours();
  const ServeHandle& h = p.handles.front();
  std::shared_ptr<ChannelHandler> handler;
  if (auto bucket = p.server->channels()->handlers->lookup(h.channel_hash().wire_hash())) {
    for (const auto& e : *bucket) {
      if (e.channel == h.channel_hash()) handler = e.handler;
    }
  }
  if (!handler) {
    state.SkipWithError("no request channel handler");
    return;
  }
  auto stats = p.server->rpc().stats.entry(h.service());
  const SharedBytes frame = payload(64);
  const int64_t burst = state.range(0);
  const uint64_t drops_before = stats->request_queue_drops.load();
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) handler->deliver(frame, SessionId{0}, h.channel_hash(), 0, 0);
  }
  const double offered = static_cast<double>(state.iterations() * burst);
  const double dropped = static_cast<double>(stats->request_queue_drops.load() - drops_before);
  state.counters["offers_per_s"] = benchmark::Counter(offered, benchmark::Counter::kIsRate);
  state.counters["dropped_counted"] = dropped;
  state.counters["dropped_share"] = dropped / offered;
}

BENCHMARK(BM_OurRequestQueueBurst)->ZEV_BENCH_SIZES(4096, 65536)->UseRealTime()->MinTime(bench_min_time(1.0));

// Process CPU over two seconds with `waiting` calls parked on a handler that
// answers only when cancelled. A smoke run parks 8 calls for 100 ms.
void BM_OurWaitingCallsCpu(benchmark::State& state) {
  OurPair& p = ours();
  static std::atomic<int> parked{0};
  static bool served = false;
  if (!served) {
    served = true;
    p.serve("bench.park", std::make_shared<FunctionRpcHandler>(
                              [](RpcRequest, RpcCallContext ctx) -> asio::awaitable<RpcHandlerResult> {
                                parked.fetch_add(1);
                                for (;;) {
                                  const uint64_t epoch = ctx.record->waiters().epoch();
                                  if (ctx.record->cancelled()) break;
                                  co_await ctx.record->waiters().wait_since(epoch);
                                }
                                parked.fetch_sub(1);
                                co_return RpcResponse{};
                              }));
    // One call that times out puts the reply subscription in place.
    (void)p.rt->block_on([&p]() -> asio::awaitable<void> {
      RpcCallOptions o;
      o.deadline = p.client->clock().now() + 50ms;
      auto call = call_rpc(p.client, p.server->node_id(), "bench.park", payload(kSmall),
                           std::move(o));
      (void)co_await std::move(call);
    });
    for (int i = 0; i < 500 && parked.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  const int waiting = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Started in steps of 64, each parked before the next, so that the
    // REQUESTs do not queue for the request stream's window all at once.
    std::vector<JoinHandle<void>> calls;
    for (int i = 0; i < waiting; ++i) {
      const uint64_t key = 1'000'000 + static_cast<uint64_t>(i);
      calls.push_back(spawn(*p.rt, [&p, key]() -> asio::awaitable<void> {
        RpcCallOptions o;
        o.cancel_key = key;
        auto call = call_rpc(p.client, p.server->node_id(), "bench.park", payload(kSmall),
                             std::move(o));
        (void)co_await std::move(call);
      }));
      if ((i + 1) % 64 == 0 || i + 1 == waiting) {
        for (int w = 0; w < 500 && parked.load() < i + 1; ++w) std::this_thread::sleep_for(2ms);
      }
    }
    if (parked.load() < waiting) {
      state.SkipWithError("the calls did not all reach the handler");
    }
    const double cpu0 = process_cpu_seconds();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(full_or_smoke<std::chrono::milliseconds>(2s, 100ms));
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["parked"] = parked.load();
    for (int i = 0; i < waiting; ++i) p.client->rpc().cancels.cancel(1'000'000 + static_cast<uint64_t>(i));
    for (auto& c : calls) (void)c.blocking_join();
    for (int i = 0; i < 500 && parked.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

BENCHMARK(BM_OurWaitingCallsCpu)->Arg(0)->Arg(full_or_smoke(1000, 8))->Iterations(1)->UseRealTime();

#ifdef ZEV_HAVE_NATS

void respond(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  const auto* big = static_cast<const std::string*>(closure);
  if (natsMsg_GetReply(msg) != nullptr) {
    if (big->empty()) {
      natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                             natsMsg_GetDataLength(msg));
    } else {
      natsConnection_Publish(nc, natsMsg_GetReply(msg), big->data(), static_cast<int>(big->size()));
    }
  }
  natsMsg_Destroy(msg);
}

// nats-server with max_payload raised for the 1 MiB replies, a responder
// connection and a requester connection.
struct NatsPair {
  pid_t pid = -1;
  bool installed = true;
  natsConnection* responder = nullptr;
  natsConnection* requester = nullptr;
  natsSubscription* small = nullptr;
  natsSubscription* large = nullptr;
  std::string none;
  std::string big = std::string(kLargeBody, 'Z');
  std::string conf;

  NatsPair() {
    const uint16_t port = free_tcp_port();
    conf = "/tmp/zev-rpc-bench-nats-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "listen: 127.0.0.1:" << port << "\nmax_payload: 4MB\n";
    std::vector<std::string> args{"nats-server", "-c", conf};
    auto argv = exec_argv(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "nats-server", &fa, nullptr, argv.data(), environ);
    if (rc != 0) pid = -1;
    installed = rc != ENOENT;
    posix_spawn_file_actions_destroy(&fa);
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 200 && pid > 0; ++i) {
      if (natsConnection_ConnectTo(&responder, url.c_str()) == NATS_OK) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!responder || natsConnection_ConnectTo(&requester, url.c_str()) != NATS_OK) return;
    natsConnection_Subscribe(&small, responder, "bench.echo", respond, &none);
    natsConnection_Subscribe(&large, responder, "bench.large", respond, &big);
    natsConnection_Flush(responder);
  }
  ~NatsPair() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    unlink(conf.c_str());
  }
  bool ok() const { return requester != nullptr; }
  bool request(const char* subject, size_t body, size_t want) {
    std::string data(body, 'Z');
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, requester, subject, data.data(), static_cast<int>(body),
                               5000) != NATS_OK) {
      return false;
    }
    const bool good = static_cast<size_t>(natsMsg_GetDataLength(reply)) == want;
    natsMsg_Destroy(reply);
    return good;
  }
};

// The benchmark program ends with quick_exit, which runs no static
// destructors: the server is stopped by an at_quick_exit handler too.
NatsPair* nats_server = nullptr;

void stop_nats_server() {
  delete nats_server;
  nats_server = nullptr;
}

// One server for the whole run, however many benchmark threads ask for it
// first.
NatsPair& nats() {
  static std::once_flag started;
  std::call_once(started, [] {
    nats_server = new NatsPair();
    std::at_quick_exit(stop_nats_server);
    std::atexit(stop_nats_server);
  });
  return *nats_server;
}

void BM_NatsSmallRequest(benchmark::State& state) {
  NatsPair& n = nats();
  if (!nats_ready(state, n)) return;
  std::vector<SteadyClock::duration> lat;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    if (!n.request("bench.echo", kSmall, kSmall)) state.SkipWithError("request failed");
    lat.push_back(SteadyClock::now() - start);
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  report_latency(state, lat);
}

void BM_NatsLargeReply(benchmark::State& state) {
  NatsPair& n = nats();
  if (!nats_ready(state, n)) return;
  const int at_once = static_cast<int>(state.range(0));
  Callers callers(at_once);
  const std::function<bool()> call = [&] { return n.request("bench.large", 1, kLargeBody); };
  for (auto _ : state) {
    if (!callers.round(call)) {
      state.SkipWithError("large request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * at_once * kLargeBody);
}

BENCHMARK(BM_NatsSmallRequest)->Apply(small_call_threads)->UseRealTime()->MinTime(bench_min_time(2.0));
BENCHMARK(BM_NatsLargeReply)->ZEV_BENCH_SIZES(1, 8)->UseRealTime()->MinTime(bench_min_time(2.0));

#endif

}  // namespace
}  // namespace zev

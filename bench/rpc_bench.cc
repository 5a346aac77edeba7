// RPC calls between two nodes on loopback beside NATS request-reply in the
// same run: the nats-server this program starts on a free loopback port,
// with a requester and a responder over the NATS C client. Small calls
// (64-byte body and answer) with 1 and 16 callers: p50, p99 and calls per
// second; answers of 1 MiB (a 1,048,569-byte body, 256 fragments on our
// side) with 1 and 8 at once: MB/s and time per answer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/channels/channel_config.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/serve_rpc.h"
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

SharedBytes payload(size_t n) { return SharedBytes::copy_of(Bytes(n, 0x5A)); }

struct OurPair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::shared_ptr<ZoriNode> server;
  std::shared_ptr<ZoriNode> client;
  std::vector<ServeHandle> handles;

  std::shared_ptr<ZoriNode> node() { return bench_loopback_node(*rt); }

  OurPair() {
    server = node();
    client = node();
    server->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    auto c = rt->block_on([this]() -> asio::awaitable<Result<NodeId, AdapterError>> {
                 co_return co_await client->connect_via(PeerAddr::udp(server->local_addr()),
                                                        server->noise_public_key(),
                                                        server->node_id());
               }).value();
    if (!c.ok()) std::abort();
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
  void serve(std::string name, std::shared_ptr<RpcHandler> h) {
    auto r = rt->block_on([&]() -> asio::awaitable<Result<ServeHandle, ServeError>> {
                 co_return serve_rpc(server, name, h);
               }).value();
    if (!r.ok()) std::abort();
    handles.push_back(std::move(r).value());
  }
  bool call(const std::string& service, SharedBytes body, size_t want) {
    auto r = rt->block_on([&]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
                 co_return co_await call_rpc(client, server->node_id(), service, body);
               }).value();
    if (!r.ok()) {
      std::lock_guard lock(mu);
      last_error = r.error().message();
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

void BM_OurLargeAnswer(benchmark::State& state) {
  OurPair& p = ours();
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < at_once; ++i) {
      calls.push_back(std::async(std::launch::async,
                                 [&] { return p.call("bench.large", payload(1), kLargeBody); }));
    }
    for (auto& c : calls) {
      if (!c.get()) state.SkipWithError("large call failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * at_once * kLargeBody);
}

BENCHMARK(BM_OurSmallCall)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OurLargeAnswer)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

#ifdef ZEV_HAVE_NATS

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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
  natsConnection* responder = nullptr;
  natsConnection* requester = nullptr;
  natsSubscription* small = nullptr;
  natsSubscription* large = nullptr;
  std::string none;
  std::string big = std::string(kLargeBody, 'Z');

  NatsPair() {
    const uint16_t port = free_port();
    const std::string conf = "/tmp/zev-rpc-bench-nats-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "listen: 127.0.0.1:" << port << "\nmax_payload: 4MB\n";
    std::vector<std::string> args{"nats-server", "-c", conf};
    auto argv = exec_argv(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "nats-server", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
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

NatsPair& nats() {
  static NatsPair* n = new NatsPair();
  static struct Stop {
    ~Stop() { delete n; }
  } stop;
  return *n;
}

void BM_NatsSmallRequest(benchmark::State& state) {
  NatsPair& n = nats();
  if (!n.ok()) {
    state.SkipWithError("nats-server could not be started (scripts/setup installs it)");
    return;
  }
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
  if (!n.ok()) {
    state.SkipWithError("nats-server could not be started (scripts/setup installs it)");
    return;
  }
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < at_once; ++i) {
      calls.push_back(std::async(std::launch::async,
                                 [&] { return n.request("bench.large", 1, kLargeBody); }));
    }
    for (auto& c : calls) {
      if (!c.get()) state.SkipWithError("large request failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * at_once * kLargeBody);
}

BENCHMARK(BM_NatsSmallRequest)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NatsLargeReply)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

#endif

}  // namespace
}  // namespace zev

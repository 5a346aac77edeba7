// `members_forward` beside a bare small RPC call on the same pair of
// loopback nodes, in the same run. A carries a signed members request to B
// over "zez.members.observe" through the control operation (decode, the
// forward job on A's runtime, which after the first forward is the call
// alone, B's check of the request's signature and its signed attestation,
// and the decoding of that attestation on A); the baseline is a 64-byte
// `call_rpc` to an echo service on B from the same thread. Each iteration
// does one of each; `ratio` is the forward's wall time over the call's,
// `ratio_p50` the same of their medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/channels/channel_config.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/enrollment/members_observation.h"
#include "sdk/enrollment/node_observations.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSmall = 64;

struct ObservedPair {
  std::unique_ptr<Runtime> rt = bench_runtime(4);
  std::shared_ptr<ZoriNode> asker = bench_loopback_node(*rt);
  std::shared_ptr<ZoriNode> observer = bench_loopback_node(*rt);
  std::vector<ServeHandle> handles;
  NodeObservations observations;
  std::string forward_request;
  std::string failure;

  ObservedPair() {
    observer->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
    auto connected = rt->block_on([this]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      auto connecting =
          asker->connect_via(PeerAddr::udp(observer->local_addr()), observer->noise_public_key(), observer->node_id());
      co_return co_await std::move(connecting);
    });
    if (!connected.ok() || !connected->ok()) {
      failure = "the pair did not connect";
      return;
    }
    serve([this] { return serve_members_observe(observer); });
    serve([this] { return serve_bench_echo(observer); });
    observations.node = asker;
    observations.runtime = rt.get();
    // An authority the observer does not verify for: it answers, signed,
    // that it is no verifier of it.
    const EntityKeypair signer = EntityKeypair::generate();
    MembersRequest request;
    request.scope = MembersSubnetScope{signer.entity_id(), SubnetId::parse("3.7").value()};
    request.target = observer->keypair()->entity_id();
    request.nonce.fill(7);
    request.issued_at = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (!request.sign(signer).ok()) {
      failure = "the request could not be signed";
      return;
    }
    forward_request = nlohmann::json{{"request", hex_encode(request.to_wire())}}.dump();
  }
  void serve(std::function<Result<ServeHandle, ServeError>()> fn) {
    auto handle = serve_on_blocking_pool(*rt, std::move(fn));
    if (!handle) {
      failure = "a service could not be served";
      return;
    }
    handles.push_back(std::move(*handle));
  }
  bool call() {
    auto r = rt->block_on([this]() -> asio::awaitable<Result<RpcResponse, RpcCallError>> {
      auto calling = call_rpc(asker, observer->node_id(), "bench.echo", SharedBytes::copy_of(Bytes(kSmall, 0x5A)));
      co_return co_await std::move(calling);
    });
    return r.ok() && r->ok() && r->value().body.size() == kSmall;
  }
  bool forward() {
    const nlohmann::json reply = nlohmann::json::parse(members_forward_operation(observations, forward_request));
    return reply.contains("observation");
  }
};

ObservedPair& observed_pair() {
  static ObservedPair* p = new ObservedPair();  // kept to exit: nodes and runtime die with the process
  return *p;
}

double median_us(std::vector<SteadyClock::duration>& samples) {
  if (samples.empty()) return 0.0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return std::chrono::duration<double, std::micro>(*mid).count();
}

void BM_MembersForwardBesideBareCall(benchmark::State& state) {
  ObservedPair& pair = observed_pair();
  if (!pair.failure.empty()) {
    state.SkipWithError(pair.failure.c_str());
    return;
  }
  // Warm up: the identity proof and the first sessions' state.
  if (!pair.forward() || !pair.call()) {
    state.SkipWithError("the first forward or call failed");
    return;
  }
  SteadyClock::duration forwarding{};
  SteadyClock::duration calling{};
  std::vector<SteadyClock::duration> forwards;
  std::vector<SteadyClock::duration> calls;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    const bool forwarded = pair.forward();
    const auto mid = SteadyClock::now();
    const bool called = pair.call();
    const auto end = SteadyClock::now();
    forwarding += mid - start;
    calling += end - mid;
    forwards.push_back(mid - start);
    calls.push_back(end - mid);
    if (!forwarded || !called) {
      state.SkipWithError(forwarded ? "a call failed" : "a forward got no observation");
      return;
    }
  }
  report_mean_ratio(state, "forward", forwarding, "call", calling);
  // Medians too: on a loaded machine a few stalls move the means.
  const double forward_p50 = median_us(forwards);
  const double call_p50 = median_us(calls);
  state.counters["forward_p50_us"] = forward_p50;
  state.counters["call_p50_us"] = call_p50;
  state.counters["ratio_p50"] = call_p50 > 0 ? forward_p50 / call_p50 : 0.0;
}
BENCHMARK(BM_MembersForwardBesideBareCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zev

// Costs of the runtime's basic moves: spawning and joining a task, a round
// trip through bounded channels, waking a notified task.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_support.h"
#include "platform/channel.h"
#include "platform/notify.h"
#include "platform/runtime.h"

namespace zev {
namespace {

// Benchmarks taking an argument run with that many workers: with one, the
// cost is the runtime's own; with more, thread hand-offs add to it.

asio::awaitable<int> trivial() { co_return 1; }

void BM_SpawnJoin(benchmark::State& state) {
  auto rt = bench_runtime(static_cast<unsigned>(state.range(0)));
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto h = spawn(trivial());
      auto r = co_await h.join();
      benchmark::DoNotOptimize(r);
    }
  });
}
BENCHMARK(BM_SpawnJoin)->Arg(1)->Arg(4)->UseRealTime();

void BM_BlockOn(benchmark::State& state) {
  auto rt = bench_runtime();
  for (auto _ : state) {
    auto r = rt->block_on(trivial());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// One round trip: main task -> echo task -> main task, capacity-1 channels.
void BM_ChannelPingPong(benchmark::State& state) {
  auto rt = bench_runtime(static_cast<unsigned>(state.range(0)));
  auto ping = bounded_channel<int>(1);
  auto pong = bounded_channel<int>(1);
  auto echo = spawn(*rt, [rx = ping.receiver, tx = pong.sender]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return;
      (void)co_await tx.send(*v);
    }
  });
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    int i = 0;
    for (auto _ : state) {
      (void)co_await ping.sender.send(i++);
      auto v = co_await pong.receiver.recv();
      benchmark::DoNotOptimize(v);
    }
  });
  ping.sender.close();
  (void)echo.blocking_join();
}
BENCHMARK(BM_ChannelPingPong)->Arg(1)->Arg(4)->UseRealTime();

void BM_TrySendTryRecv(benchmark::State& state) {
  auto ch = bounded_channel<int>(1024);
  for (auto _ : state) {
    (void)ch.sender.try_send(1);
    auto v = ch.receiver.try_recv();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TrySendTryRecv);

// One notification waking a parked task, which answers with another.
void BM_NotifyWake(benchmark::State& state) {
  auto rt = bench_runtime(static_cast<unsigned>(state.range(0)));
  Notify ping, pong;
  bool stop = false;
  auto waiter = spawn(*rt, [&]() -> asio::awaitable<void> {
    uint64_t seen = 0;
    for (;;) {
      co_await ping.wait_since(seen);
      seen = ping.epoch();
      if (stop) co_return;
      pong.notify_waiters();
    }
  });
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const uint64_t e = pong.epoch();
      ping.notify_waiters();
      co_await pong.wait_since(e);
    }
    stop = true;
    ping.notify_waiters();
  });
  (void)waiter.blocking_join();
}
BENCHMARK(BM_NotifyWake)->Arg(1)->Arg(4)->UseRealTime();

void BM_NotifyNoWaiters(benchmark::State& state) {
  Notify n;
  for (auto _ : state) n.notify_waiters();
}
BENCHMARK(BM_NotifyNoWaiters);

void BM_SpawnBlocking(benchmark::State& state) {
  auto rt = bench_runtime();
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await spawn_blocking([] { return 1; });
      benchmark::DoNotOptimize(r);
    }
  });
}
BENCHMARK(BM_SpawnBlocking)->UseRealTime();

}  // namespace
}  // namespace zev

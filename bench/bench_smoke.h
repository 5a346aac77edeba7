// The smoke run of the benchmark programs: with ZEV_BENCH_SMOKE=1 in the
// environment (the bench_smoke tests of `make test` set it) every benchmark
// runs once at its smallest size and shortest time, to show that it starts
// and finishes; its figures mean nothing. The benchmarks make their choices
// while they register, before main, so the mode comes from the environment.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zev {

using BenchmarkDef = benchmark::internal::Benchmark;

// Whether this process is a smoke run; read once.
bool bench_smoke();

// `full` in a measuring run, `smoke` in a smoke run: the sizes, counts,
// fixed iterations and durations a benchmark picks.
template <class T>
T full_or_smoke(T full, T smoke) {
  return bench_smoke() ? smoke : full;
}

// The shortest minimum time a benchmark may be given, in seconds: any one
// iteration takes longer.
inline constexpr double kSmokeMinTime = 1e-6;

// A benchmark's own minimum time: `seconds`, or kSmokeMinTime in a smoke run.
double bench_min_time(double seconds);

// A list of sizes, smallest first: all of them, or only the first in a
// smoke run.
std::vector<int64_t> bench_sizes(std::initializer_list<int64_t> sizes);

// Ends a benchmark that cannot run on this machine or was not asked for (a
// program not installed, an opt-in case): a smoke run passes it, while any
// other error a benchmark reports fails the run. The text says what to do.
void bench_skip(benchmark::State& state, std::string_view why);
// Whether an error text is one bench_skip wrote.
bool is_bench_skip(std::string_view error);

}  // namespace zev

// One run per size of bench_sizes: BENCHMARK(BM_Seal)->ZEV_BENCH_SIZES(64, 1200, 8108).
#define ZEV_BENCH_SIZES(...)                                  \
  Apply([](::zev::BenchmarkDef* zev_bench_def) {              \
    for (int64_t zev_bench_size : ::zev::bench_sizes({__VA_ARGS__})) \
      zev_bench_def->Arg(zev_bench_size);                     \
  })

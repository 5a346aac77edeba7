// The main of every benchmark program: Google Benchmark's own, except that a
// smoke run exits 1 when no benchmark ran or one reported an error other than
// a skip (the library itself exits 0 either way).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"

namespace {

class SmokeReporter final : public benchmark::ConsoleReporter {
 public:
  SmokeReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred && !zev::is_bench_skip(r.error_message)) ++failed_;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!zev::bench_smoke()) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  SmokeReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (ran == 0) {
    std::fprintf(stderr, "smoke run: no benchmark ran\n");
    return 1;
  }
  if (reporter.failed() > 0) {
    std::fprintf(stderr, "smoke run: %d benchmark run(s) reported an error\n", reporter.failed());
    return 1;
  }
  return 0;
}

}  // namespace

// Benchmarks keep their nodes and runtimes to the end of the process, so their
// worker threads still run when main returns: the exit skips the static
// destructors those threads would otherwise run into.
int main(int argc, char** argv) {
  const int role = zev::run_bench_role_if_asked();
  const int code = role >= 0 ? role : run(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  std::quick_exit(code);
}

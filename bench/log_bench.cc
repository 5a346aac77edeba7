// Cost of a log call the filter drops, and of one formatted into a sink that
// discards the line.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/log.h"

namespace {

class NullSink : public zev::LogLineSink {
 public:
  // Using the pointer as an opaque input keeps the compiler from dropping the formatting that
  // produced the line.
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// A namespace-scope initialiser, so the filter and sink are in place before main runs a benchmark.
// The filter text must parse, since value() is taken unconditionally.
const bool kInstalled = [] {
  auto filter = zev::LogFilter::parse("zez=warn,zez_sdk=warn");
  return zev::install_process_log(filter.value(), true, std::make_unique<NullSink>());
}();

void BM_FilteredOut(benchmark::State& state) {
  uint64_t peer = 0x1234;
  for (auto _ : state) {
    ZEV_LOG_DEBUG("zez_wire::session", "frame accepted", zev::log_field("peer", zev::log_hex(peer)),
                  zev::log_field("seq", 42));
    // Forces pending memory writes each pass, so the loop around a dropped call is not optimised
    // away.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredOut);

void BM_FormattedToNullSink(benchmark::State& state) {
  uint64_t peer = 0x1234;
  for (auto _ : state) {
    ZEV_LOG_WARN("zez_zori::router", "route repair: dropped stale route",
                 zev::log_field("peer", zev::log_hex(peer)), zev::log_field("hops", 3),
                 zev::log_field("channel", "fleet/unit/telemetry"));
  }
}
BENCHMARK(BM_FormattedToNullSink);

// Both spans open before the loop, so their setup is not timed; what is measured is a line logged
// while two are active.
void BM_FormattedInsideSpans(benchmark::State& state) {
  ZEV_LOG_SPAN("conn", zev::log_field("peer", zev::log_hex(0xabcdef)));
  ZEV_LOG_SPAN("handshake");
  for (auto _ : state) {
    ZEV_LOG_WARN("zez_wire::session", "handshake: retry", zev::log_field("attempt", 2));
  }
}
BENCHMARK(BM_FormattedInsideSpans);

}  // namespace

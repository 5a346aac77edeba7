/*
 * Turns one environment switch, read once, into shorter benchmark times and size lists, and marks
 * skips with a text prefix that later tells them from real errors.
 */
#include "bench/bench_smoke.h"

#include <cstdlib>

namespace zev {

namespace {

constexpr std::string_view kSkipPrefix = "skipped: ";

}  // namespace

bool bench_smoke() {
  static const bool kSmoke = [] {
    // Unset, empty and "0" mean off; other text, even "false", turns it on.
    const char* v = std::getenv("ZEV_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return kSmoke;
}

double bench_min_time(double seconds) { return full_or_smoke(seconds, kSmokeMinTime); }

std::vector<int64_t> bench_sizes(std::initializer_list<int64_t> sizes) {
  std::vector<int64_t> out(sizes);
  if (bench_smoke() && out.size() > 1) out.resize(1);
  return out;
}

void bench_skip(benchmark::State& state, std::string_view why) {
  const std::string text = std::string(kSkipPrefix) + std::string(why);
  state.SkipWithError(text.c_str());
}

bool is_bench_skip(std::string_view error) { return error.starts_with(kSkipPrefix); }

}  // namespace zev

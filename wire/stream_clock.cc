/*
 * Adapts the platform's coarse clocks to StreamClock through one shared object that holds no
 * state.
 */
#include "wire/stream_clock.h"

#include "platform/coarse_clock.h"

namespace zev {
namespace {

class SystemStreamClock final : public StreamClock {
 public:
  uint64_t wall_ns() const override { return coarse_now_ns(); }
  uint64_t mono_ns() const override { return coarse_mono_now_ns(); }
};

}  // namespace

const StreamClock& system_stream_clock() {
  // Built once on the first call, even if threads race, and valid until static destruction.
  static const SystemStreamClock clock;
  return clock;
}

}  // namespace zev

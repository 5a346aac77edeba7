#include "cli/deadline.h"

#include <limits>

#include "cli/timeout_rules.h"

namespace zev {

CliError timeout_exceeded_error() { return cli_error(std::string(kTimeoutExceeded), kExitTimeout); }

Result<Deadline, CliError> deadline_after(Deadline now, CliDuration timeout) {
  using Rep = Deadline::duration::rep;
  using Period = Deadline::duration::period;
  static_assert(Period::num == 1, "sub-second clock ticks expected");
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kTicksPerSec = static_cast<Rep>(Period::den);
  const CliError too_large = cli_error(std::string(kTimeoutTooLarge), kExitUsage);
  if (timeout.secs > static_cast<uint64_t>(kMax / kTicksPerSec)) return err(too_large);
  Rep ticks = static_cast<Rep>(timeout.secs) * kTicksPerSec;
  const Rep sub = static_cast<Rep>(timeout.nanos) * kTicksPerSec / 1'000'000'000;
  if (ticks > kMax - sub) return err(too_large);
  ticks += sub;
  const Rep base = now.time_since_epoch().count();
  if (base > 0 && ticks > kMax - base) return err(too_large);
  return now + Deadline::duration(ticks);
}

}  // namespace zev

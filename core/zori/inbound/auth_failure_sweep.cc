/*
 * Runs the window's cleanup at the sweep's time and ignores the returned count.
 */
#include "core/zori/inbound/auth_failure_sweep.h"

#include "core/zori/inbound/auth_failure_window.h"

namespace zev {

void AuthFailureSweep::sweep(const SweepTime& now) { window_->forget_settled(now.mono); }

}  // namespace zev

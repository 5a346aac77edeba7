/*
 * Builds the two timeout failures, both with the timeout exit code, and turns a relative timeout
 * into an absolute deadline.
 */
#include "cli/deadline.h"

#include "cli/timeout_rules.h"

namespace zev {

CliError timeout_exceeded_error() { return cli_error(std::string(kTimeoutExceeded), kExitTimeout); }

CliError timeout_exceeded_error(std::string_view waiting_for) {
  return cli_error(std::string(kTimeoutExceeded) + "; it was waiting for " + std::string(waiting_for), kExitTimeout);
}

Result<Deadline, CliError> timeout_deadline(Deadline now, WideDuration timeout) {
  std::optional<Deadline> at = deadline_after(now, timeout);
  // An empty result ends as a usage error, not as a timeout.
  if (!at) return err(cli_error(std::string(kTimeoutTooLarge), kExitUsage));
  return *at;
}

}  // namespace zev

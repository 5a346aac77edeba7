#include "cli/deadline.h"

#include "cli/timeout_rules.h"

namespace zev {

CliError timeout_exceeded_error() { return cli_error(std::string(kTimeoutExceeded), kExitTimeout); }

Result<Deadline, CliError> timeout_deadline(Deadline now, WideDuration timeout) {
  std::optional<Deadline> at = deadline_after(now, timeout);
  if (!at) return err(cli_error(std::string(kTimeoutTooLarge), kExitUsage));
  return *at;
}

}  // namespace zev

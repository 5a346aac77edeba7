// Leaving a subnet relation while no node runs for the state directory:
// the departure is recorded on disk so that the next `up` never presents or
// renews the relation again.
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class DeviceJoinState;

// The device's join state, opened (and locked) for the caller. Refusals:
// "{root} has not joined a mesh; nothing to leave" (2), "join state {path}
// is in use by another process; nothing was changed, retry" (1), "this
// device left the mesh at unix {t}; its relations went with it" (2), "join
// state {path}: {reason}" (1).
Result<DeviceJoinState, CliError> read_join_state(const std::string& state_root, uint64_t now);

// `subnet leave` without a node: the join's relation gets the `subnet.left`
// marker, a standalone membership its `left_at`; the active attachment entry
// naming it is removed. The record: credential_validity, credentials, left,
// newly_left, relation, runtime, scope, was_active, withdraw.
Result<OutValue, CliError> subnet_leave_local(const std::string& state_root, const std::string& scope_arg,
                                              uint64_t now, FileOps& ops = default_file_ops());

}  // namespace zev

// Leaving a subnet relation while no node runs for the state directory:
// the departure is recorded on disk so that the next `up` never presents or
// renews the relation again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class DeviceJoinState;
struct DeviceJoinError;
struct SysError;
class StandaloneMembership;

// The failures of the offline departures, each exit 1: "the departure was
// not recorded: {}", "the active attachment record: {}", "corrupt
// membership".
CliError departure_not_recorded_error(const DeviceJoinError& e);
CliError attachment_record_error(const SysError& e);
CliError corrupt_membership_error();

// Whether a channel membership carries a channel name equal, byte for byte,
// to `name` (any name when none is given); left ones count too.
bool iter_find_named_entry(const std::vector<StandaloneMembership>& memberships,
                           const std::optional<std::string>& name);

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

// `channel leave` without a node: the join's channel relation gets the
// `channel.left` marker, a standalone membership its `left_at` (its chain
// erased). `channel` picks the relation by name; without it exactly one may
// be active. The record: channel (when left now), left, newly_left, then
// per the relation's rights publish_stop and its detail, runtime,
// unsubscribe_detail and unsubscribed.
Result<OutValue, CliError> channel_leave(const std::string& state_root, const std::optional<std::string>& channel,
                                         uint64_t now, FileOps& ops = default_file_ops());

}  // namespace zev

// The short form of a control request for commands that only need the
// node's reply: state directory resolved, 5 seconds to reach the node, and
// every failure a CliError with a fixed exit code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "core/control/control_client.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::chrono::seconds kControlRequestLimit{5};
// For an operation that writes files durably on the node: the node is
// reached as fast as ever, but each flush can wait seconds behind the disk's
// writeback on a loaded machine, so its answer may take longer. Below the
// node's own bound on one connection.
inline constexpr std::chrono::seconds kDurableReplyLimit{25};
inline constexpr ControlLimits kDurableControlLimits{kControlRequestLimit, kDurableReplyLimit};

// A reply object whose "error" member is a string fails with that text (exit
// 1); any other reply is the answer.
Result<std::string, CliError> control_reply_result(std::string reply);
// A channel failure: "{reason}; is `zev-edev up --enroll` running?" (exit 6);
// a node that took the request and did not answer in time is not called
// unreachable: late_reply_failure's text (exit 7).
CliError control_failure(const ControlError& e);
// "{reason}; it may still complete on the node (see `zev-edev node status`)",
// exit 7, for a NoReply; nothing for any other failure.
std::optional<CliError> late_reply_failure(const ControlError& e);

// With kDurableControlLimits: every operation sent this way may write the
// enrollment ledger.
Result<std::string, CliError> send_control_request(const std::optional<std::string>& state_dir,
                                                   std::string_view profile,
                                                   const std::string& request_json);

}  // namespace zev

/*
 * Sends one JSON request to the node's control channel and sorts the outcome into a reply or a
 * CliError. Failures arise in three places: finding the state directory, the channel itself, and
 * an error reported inside the reply. Each gets its own conversion.
 */
#include "cli/control_request.h"

#include <nlohmann/json.hpp>

#include "core/control/control_listener.h"
#include "core/node_state/state_root.h"

namespace zev {

// A client still waiting after the node dropped the connection would wait for nothing.
static_assert(kDurableReplyLimit < kControlConnectionLimit);

Result<std::string, CliError> control_reply_result(std::string reply) {
  // Exceptions are off, so text that is not JSON yields a non-object and is returned unchanged as
  // the answer. {"error":"busy"} fails with "busy", while {"error":5} passes through.
  auto body = nlohmann::json::parse(reply, nullptr, false);
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_string()) {
      return err(cli_error(error->get<std::string>(), kExitFailure));
    }
  }
  return reply;
}

std::optional<CliError> late_reply_failure(const ControlError& e) {
  if (e.kind != ControlError::Kind::NoReply) return std::nullopt;
  return cli_error(e.message() + "; it may still complete on the node (see `zev-edev node status`)", kExitTimeout);
}

CliError control_failure(const ControlError& e) {
  // Checked first, because a request the node already took must not get the hint that the node is
  // not running.
  if (auto late = late_reply_failure(e)) return std::move(*late);
  return cli_error(e.message() + "; is `zev-edev up --enroll` running?", kExitConnectivity);
}

Result<std::string, CliError> send_control_request(const std::optional<std::string>& state_dir,
                                                   std::string_view profile,
                                                   const std::string& request_json) {
  auto root = default_nodes_dir(state_dir, profile);
  if (!root) return err(from_state(root.error()));
  auto reply = control_request(node_dir_of(*root), kDurableControlLimits, request_json);
  if (!reply) return err(control_failure(reply.error()));
  return control_reply_result(std::move(reply->reply));
}

}  // namespace zev

/*
 * Stops the node of a state directory and reports the outcome. The lifetime lock, not the control
 * endpoint, decides whether a node runs: it is probed first, a shutdown request goes out only if
 * it is held, and it is then polled until released or the wait runs out. Success therefore means
 * the lock was seen free, not merely that the node agreed to stop.
 */
#include "cli/commands/down.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/control/control_client.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"
#include "platform/duration.h"

namespace zev {
namespace {

constexpr std::chrono::milliseconds kProbePause{50};
// Bounds only the request and its reply; the wait for the lock starts its own clock after
// acceptance.
constexpr std::chrono::seconds kShutdownRequestLimit{5};

}  // namespace

grammar::Command down_definition() {
  grammar::Command c("down");
  c.with_about("Ask this profile's running node to drain and stop, and verify it did");
  c.arg(grammar::Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("Node state directory (as given to `zev-edev up`)"));
  c.arg(grammar::Arg::option("wait")
            .with_parser(wide_duration_value())
            .with_value_name("DURATION")
            .with_default("15s")
            .with_help("How long to wait for the node to release its lifetime lock after it accepts "
                   "the shutdown request"));
  return c;
}

Result<DownArgs, grammar::ReadError> down_args_from_matches(grammar::ArgMatches& m) {
  DownArgs a;
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  if (auto w = grammar::read_optional<WideDuration>(m, "wait")) a.wait = *w;
  return a;
}

// The state is a constant because stop_node returns a value only once the lock is not held; other
// outcomes are errors.
OutValue NodeRunState::record() const {
  OutValue v = OutValue::object();
  v.set("state", std::string("stopped"));
  v.set("was_running", was_running);
  if (incarnation) v.set("incarnation", *incarnation);
  v.set("stale_metadata", stale_metadata);
  return v;
}

Result<NodeRunState, CliError> stop_node(const std::string& node_dir, WideDuration wait,
                                         const std::function<void(std::chrono::milliseconds)>& pause) {
  auto probe = probe_up_lock(node_dir);
  if (!probe) return err(from_state(probe.error()));
  if (*probe != UpLockProbe::Held) {
    struct stat st {};
    NodeRunState s;
    // With no lock holder, a control.json still present was left behind by an earlier node. It is
    // reported, not removed.
    s.stale_metadata = ::stat((node_dir + "/control.json").c_str(), &st) == 0;
    return s;
  }
  auto reply = control_request(node_dir, kShutdownRequestLimit, R"({"op":"shutdown"})");
  if (!reply) {
    return err(cli_error("the node holds its lifetime lock but its control endpoint failed (" +
                             std::string(reply.error().kind_name()) + "); it was not stopped",
                         kExitConnectivity));
  }
  const std::string incarnation = reply->file.incarnation;
  auto body = nlohmann::json::parse(reply->reply, nullptr, false);
  // Unparsable JSON yields a discarded value, which is_object rejects before value() could throw
  // on it. A missing "accepted" reads as null and so fails, and the incarnation must match the
  // control file's, so that an answer from a different node run does not count.
  bool accepted = body.is_object() && body.value("accepted", nlohmann::json()) == true &&
                  body.contains("incarnation") && body["incarnation"].is_string() &&
                  body["incarnation"].get<std::string>() == incarnation;
  if (!accepted) {
    return err(cli_error("the node did not accept the shutdown request for the recorded incarnation",
                         kExitFailure));
  }
  // A wait too long to add to the clock never expires.
  const Instant start = std::chrono::steady_clock::now();
  const std::optional<Instant> deadline = deadline_after(start, wait);
  for (;;) {
    // With the default 15s wait and 50ms pauses, this allows at most about 300 probes before the
    // timeout.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return err(cli_error("node incarnation " + incarnation +
                               " accepted shutdown but still holds its lifetime lock after " +
                               format_duration(wait) + "; state is running or unknown",
                           kExitTimeout));
    }
    auto again = probe_up_lock(node_dir);
    if (!again) return err(from_state(again.error()));
    if (*again != UpLockProbe::Held) {
      NodeRunState s;
      s.was_running = true;
      s.incarnation = incarnation;
      return s;
    }
    // A supplied pause replaces only the sleep; the deadline still follows the steady clock, so a
    // pause that returns at once makes the loop spin until then.
    if (pause) {
      pause(kProbePause);
    } else {
      std::this_thread::sleep_for(kProbePause);
    }
  }
}

Status<CliError> run_down(const DownArgs& args, const std::string& profile,
                          std::optional<OutputFormat> format, OutputSink& out) {
  auto root = default_nodes_dir(args.state_dir, profile);
  if (!root) return err(from_state(root.error()));
  ZEV_TRY_ASSIGN(NodeRunState s, stop_node(node_dir_of(*root), args.wait));
  return print_result(s.record(), format, "write result", out);
}

}  // namespace zev

/*
 * Takes a state directory out of its mesh by one of two routes, chosen by probing the node's
 * lifetime lock. With the lock free, the departure is written straight into the join state. With
 * it held, the node is asked over its control endpoint to record the departure, its answer is
 * checked, and the lock is polled until it is released or the wait runs out. Both routes fill one
 * LeaveOutcome, whose record is what gets printed.
 */
#include "cli/commands/leave.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli/control_request.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/control/control_client.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"
#include "platform/duration.h"
#include "sdk/enrollment/device.h"

namespace zev {
namespace {

constexpr std::chrono::milliseconds kProbePause{50};
// The node stamps every membership and drops its subscriptions (under 3 s)
// before it answers.
constexpr std::chrono::seconds kLeaveRequestLimit{30};

// No node runs: the departure goes straight into the join state.
Result<LeaveOutcome, CliError> leave_offline(const std::string& join_dir) {
  // One timestamp serves both the open and the mark, so the two steps cannot disagree about the
  // time.
  const uint64_t now = unix_seconds_now();
  auto opened = DeviceJoinState::open(join_dir, now);
  if (!opened) {
    const DeviceJoinError& e = opened.error();
    if (e.kind == DeviceJoinError::Kind::Storage && e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
      return err(cli_error("join state " + join_dir +
                               " is in use by another process (a `join` in progress?); nothing was changed, retry",
                           kExitFailure));
    }
    return err(cli_error("join state " + join_dir + ": " + e.message(), kExitFailure));
  }
  auto marked = opened->mark_left(now);
  if (!marked) return err(cli_error("join state " + join_dir + ": " + marked.error().message(), kExitFailure));
  // The fields not set here keep their defaults, so the report says not_running and has no
  // incarnation.
  LeaveOutcome out;
  out.newly_left = *marked;
  // Read back from the join state instead of reusing now, so the report shows what the state
  // holds.
  out.left_at = opened->left_at();
  return out;
}

}  // namespace

grammar::Command leave_definition() {
  grammar::Command c("leave");
  c.with_about(
      "Leave the mesh this state directory joined: stop its running node, erase the delivered credentials and "
      "keep the device identity");
  c.arg(grammar::Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("State directory of the joined device (as given to `join` and `up`)"));
  c.arg(grammar::Arg::option("wait")
            .with_parser(wide_duration_value())
            .with_value_name("DURATION")
            .with_default("15s")
            .with_help("How long to wait for a running joined node to release its lifetime lock after it records "
                       "the departure"));
  return c;
}

Result<LeaveArgs, grammar::ReadError> leave_args_from_matches(grammar::ArgMatches& m) {
  LeaveArgs a;
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  // An absent value keeps the struct's own 15 s, which repeats the option's declared default;
  // change the two together.
  if (auto w = grammar::read_optional<WideDuration>(m, "wait")) a.wait = *w;
  return a;
}

OutValue LeaveOutcome::record() const {
  OutValue v = OutValue::object();
  v.set("authority", "not notified: leaving is local; the issuer revokes separately");
  v.set("channel_unsubscribed", channel_unsubscribed);
  v.set("credentials", "erased");
  v.set("incarnation", incarnation);
  v.set("left_at", left_at);
  v.set("newly_left", newly_left);
  v.set("rejoin", "zev-edev join <token> --rejoin (the issuer must still authorize it)");
  v.set("runtime", was_running ? "stopped" : "not_running");
  v.set("state", "left");
  v.set("unmanaged_consumers", "unknown: copies of the PSK held by other processes are not tracked");
  return v;
}

// An error does not always mean nothing happened: once the node has confirmed, a failed probe or a
// timeout still leaves the departure recorded.
Result<LeaveOutcome, CliError> leave_state_dir(const std::string& state_root, WideDuration wait,
                                               const std::function<void(std::chrono::milliseconds)>& pause) {
  const std::string join_dir = state_root + "/join";
  struct stat st {};
  // lstat does not follow links, so a symlink named join counts as present even if its target is
  // gone.
  if (::lstat(join_dir.c_str(), &st) != 0) {
    return err(cli_error(state_root + " has not joined a mesh (no join state); nothing to leave", kExitUsage));
  }
  const std::string node_dir = node_dir_of(state_root);
  auto probe = probe_up_lock(node_dir);
  if (!probe) return err(from_state(probe.error()));
  // While a node holds the lock, the join state is changed through that node; this process writes
  // it only when the lock is not held.
  if (*probe != UpLockProbe::Held) return leave_offline(join_dir);

  auto reply = control_request(node_dir, kLeaveRequestLimit, R"({"op":"leave"})");
  if (!reply) {
    // Failures that late_reply_failure recognises are returned in its words, ahead of the message
    // below that promises nothing was changed.
    if (auto late = late_reply_failure(reply.error())) return err(std::move(*late));
    return err(cli_error("the node holds its lifetime lock but its control endpoint failed (" +
                             std::string(reply.error().kind_name()) + "); nothing was changed",
                         kExitConnectivity));
  }
  // Taken from the file side of the reply, so the incarnation inside the body can be checked
  // against it.
  const std::string incarnation = reply->file.incarnation;
  // With exceptions off, malformed JSON gives a discarded value that is no object, so it ends in
  // the unconfirmed error below.
  auto body = nlohmann::json::parse(reply->reply, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    return err(cli_error(body["error"].get<std::string>(), kExitFailure));
  }
  // A missing left becomes null, and only a JSON true compares equal: 1 or "true" does not
  // confirm.
  const bool confirmed = body.is_object() && body.value("left", nlohmann::json()) == true &&
                         body.contains("incarnation") && body["incarnation"].is_string() &&
                         body["incarnation"].get<std::string>() == incarnation;
  if (!confirmed) return err(cli_error("the node did not confirm the departure for the recorded incarnation", kExitFailure));
  LeaveOutcome out;
  out.was_running = true;
  out.incarnation = incarnation;
  if (body.contains("channel_unsubscribed")) out.channel_unsubscribed = out_value_from_json(body["channel_unsubscribed"].dump());
  out.newly_left = body.value("newly_left", nlohmann::json()) == true;
  // A negative, fractional or non-numeric time is dropped, since the departure itself is already
  // confirmed.
  if (body.contains("left_at") && body["left_at"].is_number_unsigned()) out.left_at = body["left_at"].get<uint64_t>();

  const std::optional<Instant> deadline = deadline_after(std::chrono::steady_clock::now(), wait);
  for (;;) {
    // Checked before the probe, so a wait of 0 s times out without probing. With no deadline, the
    // loop ends only on release or a probe error.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return err(cli_error("the departure is recorded, but node incarnation " + incarnation +
                               " still holds its lifetime lock after " + format_duration(wait) +
                               "; runtime stop unconfirmed",
                           kExitTimeout));
    }
    auto again = probe_up_lock(node_dir);
    if (!again) return err(from_state(again.error()));
    if (*again != UpLockProbe::Held) return out;
    if (pause) {
      pause(kProbePause);
    } else {
      std::this_thread::sleep_for(kProbePause);
    }
  }
}

Status<CliError> run_leave(const LeaveArgs& args, const std::string& profile, std::optional<OutputFormat> format,
                           OutputSink& out) {
  auto root = default_nodes_dir(args.state_dir, profile);
  if (!root) return err(from_state(root.error()));
  ZEV_TRY_ASSIGN(LeaveOutcome done, leave_state_dir(*root, args.wait));
  return print_result(done.record(), format, "write result", out);
}

}  // namespace zev

// `zev-edev leave`: record this state directory's departure from the mesh it
// joined, through its running node (which then stops, watched through its
// lifetime lock) or straight in the join state when no node runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct LeaveArgs {
  std::optional<std::string> state_dir;
  WideDuration wait = WideDuration::from_secs(15);
};

grammar::Command leave_definition();
Result<LeaveArgs, grammar::ReadError> leave_args_from_matches(grammar::ArgMatches& m);

// What `leave` found and did; its record is the leave report (a map:
// members in ascending name order).
struct LeaveOutcome {
  OutValue channel_unsubscribed;  // as the node sent it; null without a node
  std::optional<std::string> incarnation;
  std::optional<uint64_t> left_at;
  bool newly_left = false;
  bool was_running = false;

  OutValue record() const;
};

// The steps on a state directory. `pause` sleeps between lock probes (50 ms).
Result<LeaveOutcome, CliError> leave_state_dir(const std::string& state_root, WideDuration wait,
                                               const std::function<void(std::chrono::milliseconds)>& pause = {});

Status<CliError> run_leave(const LeaveArgs& args, const std::string& profile, std::optional<OutputFormat> format,
                           OutputSink& out);

}  // namespace zev

// `zev-edev down`: ask this profile's running node to stop, and verify it did
// by watching its lifetime lock.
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

struct DownArgs {
  std::optional<std::string> state_dir;
  WideDuration wait = WideDuration::from_secs(15);
};

grammar::Command down_definition();
Result<DownArgs, grammar::ReadError> down_args_from_matches(grammar::ArgMatches& m);

// The NodeRunState record: state, was_running, incarnation (only when a node
// was stopped), stale_metadata.
struct NodeRunState {
  bool was_running = false;
  std::optional<std::string> incarnation;
  bool stale_metadata = false;

  OutValue record() const;
};

// The steps on a node directory. `pause` sleeps between lock probes (50 ms).
Result<NodeRunState, CliError> stop_node(
    const std::string& node_dir, WideDuration wait,
    const std::function<void(std::chrono::milliseconds)>& pause = {});

Status<CliError> run_down(const DownArgs& args, const std::string& profile,
                          std::optional<OutputFormat> format, OutputSink& out);

}  // namespace zev

// `zev-edev up`: run this profile's mesh node in the foreground until an
// interrupt, SIGTERM or a stop request over the control channel.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/control/node_report.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct UpArgs {
  std::optional<std::string> state_dir;
  std::optional<std::string> bind;
  std::optional<std::string> psk_from;
  std::optional<std::string> identity;
  // Options of this build's command line that it cannot serve yet, in the
  // order given; the first one refuses the start.
  std::vector<std::string> unavailable;
};

grammar::Command up_definition();
Result<UpArgs, grammar::ReadError> up_args_from_matches(grammar::ArgMatches& m);

// The "ready" / "stopped" line: event, the report's members, state_dir.
OutValue up_event_record(std::string_view event, const NodeReport& report,
                         const std::string& state_dir);

// The first 16 bytes of the BLAKE3 key derivation over the PSK, as hex.
std::string trust_domain_of(const SecretBytes<32>& psk);

// How long the node may take to shut down, and test seams: one run on the
// runtime just before the node's shutdown starts, one inside each
// channel_publish once it holds the node, and one when the stop waits for
// control operations still running.
struct UpStopSettings {
  std::chrono::milliseconds shutdown_limit{10000};
  std::function<void()> before_shutdown;
  std::function<void()> during_publish;
  std::function<void()> waiting_for_operations;
};

// Runs the node; returns once it has stopped or failed to start.
Status<CliError> run_up(const UpArgs& args, const std::string& profile_name,
                        const Profile& profile, std::optional<OutputFormat> format,
                        OutputSink& out, const UpStopSettings& stop_settings = {});

}  // namespace zev

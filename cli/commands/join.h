// `zev-edev join <token>`: confirm what a join token grants, redeem it with
// the issuer's enrollment responder, install the delivered credentials in
// the device's join store, adopt their org membership and prove the
// enroller can be reached as a mesh peer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/confirm_prompt.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct JoinArgs {
  std::string token;
  std::optional<std::string> state_dir;
  bool yes = false;
  WideDuration wait = WideDuration::from_secs(15);
  bool rejoin = false;
};

grammar::Command join_definition();
Result<JoinArgs, grammar::ReadError> join_args_from_matches(grammar::ArgMatches& m);

// What the command uses besides its arguments; tests replace the streams.
struct JoinContext {
  std::string profile = "default";
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when unset
  // All of standard input when unset.
  std::function<Result<std::string, std::string>()> read_stdin;
  // Whether standard input is a terminal; asked of the system when unset.
  std::optional<bool> stdin_is_terminal;
  // The summary and the prompt go through write_err; standard streams when unset.
  std::optional<PromptStreams> streams;
  // Wall time, the redemption's deadline and the live node's clock.
  Clock* clock = nullptr;
};

// The joined or pending report on the context's output, or the failure with
// its exit code.
Status<CliError> join_command(const JoinArgs& args, const JoinContext& ctx);

}  // namespace zev

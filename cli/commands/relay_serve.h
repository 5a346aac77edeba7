// `zev-edev relay serve`: a blind relay in the foreground until Ctrl-C or
// SIGTERM. Prints a `ready` event once bound and a `stopped` event with the
// relay's counters when it stops; logs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/relay/blind_relay_server.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct ServeArgs {
  std::string bind;
  uint64_t max_registrations = 100000;
  uint64_t max_channels_per_registration = 8192;
};

// The `relay` subcommands.
using RelayCommand = std::variant<ServeArgs>;

grammar::Command relay_definition();
Result<RelayCommand, grammar::ReadError> relay_command_from_matches(grammar::ArgMatches& m);

// The event records, keys in byte order.
OutValue relay_ready_record(const SocketAddr& relay);
OutValue relay_stopped_record(const SocketAddr& relay, BlindRelayServer& server);

Status<CliError> run_relay_server(const ServeArgs& args, std::optional<OutputFormat> format,
                                  OutputSink& out);

}  // namespace zev

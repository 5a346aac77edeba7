// `zev-edev aggregator`: the local aggregator's state and registry on a
// temporary supervisor (`inspect`, `ls --local`), and the "fold.query" and
// "aggregator.registry" services of one remote daemon reached through the
// command line's own attached node (`query`, `ls`, `spawn`, `scale`).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/local_scope.h"
#include "cli/output/output_format.h"
#include "cli/output/out_value.h"
#include "cli/target.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class OutputSink;
struct RegistryGroupSummary;
struct RegistryReplicaSummary;
struct SummaryAnnouncement;

struct AggregatorInspectArgs {
  InspectableLocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
};

struct AggregatorQueryArgs {
  std::string target;  // as typed: decimal or 0x-prefixed hex
  std::string kind;    // as typed
  bool fresh = false;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};

struct AggregatorLsArgs {
  LocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool remote = false;
  RemoteAttachArgs attach;
};

// `spawn` and `scale` take the same arguments.
struct AggregatorGroupArgs {
  std::string name;
  std::string template_name;
  uint8_t replica_count = 0;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};
struct AggregatorSpawnArgs : AggregatorGroupArgs {};
struct AggregatorScaleArgs : AggregatorGroupArgs {};

using AggregatorCommand = std::variant<AggregatorInspectArgs, AggregatorQueryArgs, AggregatorLsArgs,
                                       AggregatorSpawnArgs, AggregatorScaleArgs>;

grammar::Command aggregator_definition();
Result<AggregatorCommand, grammar::ReadError> aggregator_command_from_matches(grammar::ArgMatches& m);
// "inspect", "query", "ls", "spawn" or "scale".
std::string_view aggregator_subcommand_name(const AggregatorCommand& c);
// Local `ls` (for the --timeout gate).
bool aggregator_is_local(const AggregatorCommand& c);
bool aggregator_inspects_target(const AggregatorCommand& c);

// The fold kind as the operator types it: blanks trimmed, "0x"/"0X" then
// hex (an optional "+" after the prefix), else decimal with an optional
// "+". The failure is "invalid hex: {}" or "invalid integer: {}".
Result<uint16_t, std::string> parse_fold_kind(std::string_view text);

// The printed records.
OutValue replica_record(const RegistryReplicaSummary& r);
OutValue summary_row_record(const SummaryAnnouncement& s);
OutValue group_view_record(const RegistryGroupSummary& g);
OutValue remote_group_row_record(const RegistryGroupSummary& g);

struct AggregatorClientError;

struct AggregatorContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
  // The --timeout deadline of the remote forms: every step, the remote call
  // included, spends from it.
  std::optional<Deadline> deadline;
};

// The remote call's budget: what is left before the deadline (none once it
// has passed), or the client's own limit without --timeout.
Duration aggregator_call_budget(const std::optional<Deadline>& deadline, Deadline now);
// A failed remote call as the command reports it: a timeout under --timeout
// is the command's own timeout (code 7) naming what the call waited for;
// otherwise "<what> failed: <error>" (code 3).
CliError aggregator_call_failure(std::string_view what, const AggregatorClientError& e,
                                 const std::optional<Deadline>& deadline);

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> aggregator_command(AggregatorCommand cmd, AggregatorContext ctx);

}  // namespace zev

// `zev-edev ice`: one emergency action on the cluster, simulated by a
// temporary in-process supervisor (`--local` is required). `--dry-run`
// prints the preview; otherwise the preview goes to standard error, the
// operator confirms, and the action is committed with the operator's own
// signature added to the collected ones.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/admin_args.h"
#include "cli/cli_error.h"
#include "cli/confirm_prompt.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "core/redozu/admin_event.h"
#include "core/redozu/signed_commit.h"
#include "core/redozu/vesk_client.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

// In the order of the `ice` help.
enum class IceAction : uint8_t {
  FreezeCluster,
  ThawCluster,
  FlushAvoidLists,
  ForceEvictReplica,
  ForceRestartDaemon,
  ForceCutover,
  KillMigration,
};

// One parsed `ice` subcommand; only the action's own fields are set.
struct IceCommand {
  IceAction action = IceAction::ThawCluster;
  WideDuration ttl;       // freeze-cluster
  std::string scope;      // flush-avoid-lists, as typed
  uint64_t chain = 0;     // force-evict-replica, force-cutover
  uint64_t victim = 0;    // force-evict-replica
  uint64_t daemon_id = 0; // force-restart-daemon
  std::string name;       // force-restart-daemon
  uint64_t target = 0;    // force-cutover
  uint64_t migration = 0; // kill-migration
  CommonIceArgs common;

  bool operator==(const IceCommand&) const = default;
};

grammar::Command ice_definition();
Result<IceCommand, grammar::ReadError> ice_command_from_matches(grammar::ArgMatches& m);
// "freeze-cluster", ...
std::string_view ice_subcommand_name(const IceCommand& c);

// "global", "local:<NODE>" or "on-peer:<PEER>", matched exactly.
Result<AvoidFlushScope, CliError> parse_ice_scope(std::string_view text);
// {"operator_id": u64, "signature_hex": "<128 hex digits>"} (or the two as an
// array); the signature must decode to 64 bytes.
Result<OperatorSignature, CliError> parse_sig_json(std::string_view text);
inline constexpr const char* kSigWithoutPolicy =
    "--sig cannot be verified: this temporary supervisor holds no operator policy, so the collected signatures "
    "would be dropped unchecked. Commit without --sig (the local operator signs), or use --dry-run";
// The exit code a supervisor client failure of `kind` ends the command with.
CliError cli_error_from_vesk_kind(std::string message, std::string_view kind);

// The proposal of a parsed command; `scope` is the parsed --scope.
IceActionProposal ice_proposal(const IceCommand& c, const AvoidFlushScope& scope);

struct IceSimulation {
  IceActionProposal proposal;
  BlastRadius radius;
  uint64_t issued_at_ms = 0;
};

// The confirmation gate, the operator's own signature appended, then the
// client's commit (threshold, policy checks, submission). Failures are
// "commit: {display}" with the kind's exit code.
asio::awaitable<Result<VeskReceipt, CliError>> commit_ice_envelope(VeskClient& client, IceSimulation simulation,
                                                                   std::vector<OperatorSignature> signatures,
                                                                   EntityKeypairHandle keypair, bool interactive,
                                                                   bool yes, PromptStreams streams);

struct IceContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
};

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> ice_command(IceCommand cmd, IceContext ctx);

}  // namespace zev

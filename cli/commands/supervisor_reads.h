// The read-only views of a temporary in-process supervisor (`--local` is
// required): `audit recent` and the followers `audit stream`, `log tail` and
// `failures tail`, which run until SIGINT or SIGTERM, and the listings
// `peer ls` and `daemon ls`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/local_scope.h"
#include "cli/output/output_format.h"
#include "core/redozu/vesk_client.h"
#include "platform/log_field.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct AuditRecentArgs {
  InspectableLocalScope scope;
  uint64_t limit = 100;
  std::optional<uint64_t> by_operator;
  std::optional<uint64_t> start_ms;
  std::optional<uint64_t> end_ms;
  bool force_only = false;
  std::optional<uint64_t> since;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const AuditRecentArgs&) const = default;
};

struct AuditStreamArgs {
  InspectableLocalScope scope;
  std::optional<uint64_t> by_operator;
  bool force_only = false;
  std::optional<uint64_t> since;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const AuditStreamArgs&) const = default;
};

struct LogTailArgs {
  InspectableLocalScope scope;
  bool follow = false;
  std::optional<std::string> min_level;  // as typed; judged by the body
  std::optional<uint64_t> daemon;
  std::optional<uint64_t> node_filter;
  std::optional<uint64_t> since;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const LogTailArgs&) const = default;
};

struct FailuresTailArgs {
  InspectableLocalScope scope;
  uint64_t since_seq = 0;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const FailuresTailArgs&) const = default;
};

struct PeerLsArgs {
  InspectableLocalScope scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const PeerLsArgs&) const = default;
};

struct DaemonLsArgs {
  InspectableLocalScope scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const DaemonLsArgs&) const = default;
};

using AuditCommand = std::variant<AuditRecentArgs, AuditStreamArgs>;
using LogCommand = std::variant<LogTailArgs>;
using FailuresCommand = std::variant<FailuresTailArgs>;
using PeerCommand = std::variant<PeerLsArgs>;
using DaemonCommand = std::variant<DaemonLsArgs>;

grammar::Command audit_definition();
grammar::Command log_definition();
grammar::Command failures_definition();
grammar::Command peer_definition();
grammar::Command daemon_definition();
Result<AuditCommand, grammar::ReadError> audit_command_from_matches(grammar::ArgMatches& m);
Result<LogCommand, grammar::ReadError> log_command_from_matches(grammar::ArgMatches& m);
Result<FailuresCommand, grammar::ReadError> failures_command_from_matches(grammar::ArgMatches& m);
Result<PeerCommand, grammar::ReadError> peer_command_from_matches(grammar::ArgMatches& m);
Result<DaemonCommand, grammar::ReadError> daemon_command_from_matches(grammar::ArgMatches& m);
std::string_view audit_subcommand_name(const AuditCommand& c);

// "trace", "debug", "info", "warn" or "warning", "error", in any case.
Result<LogLevel, CliError> parse_min_level(std::string_view text);

// What `audit recent` prints: the entries passing its filters, newest
// first, at most `limit`.
std::vector<AdminAuditEntry> select_recent_audit(const VeskClient& client, const AuditRecentArgs& a);

// The command bodies. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> audit_command(AuditCommand cmd, SupervisorReadContext ctx);
asio::awaitable<Status<CliError>> log_command(LogCommand cmd, SupervisorReadContext ctx);
asio::awaitable<Status<CliError>> failures_command(FailuresCommand cmd, SupervisorReadContext ctx);
asio::awaitable<Status<CliError>> peer_command(PeerCommand cmd, SupervisorReadContext ctx);
asio::awaitable<Status<CliError>> daemon_command(DaemonCommand cmd, SupervisorReadContext ctx);

}  // namespace zev

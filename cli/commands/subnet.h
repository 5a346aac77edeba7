// `zev-edev subnet`: the subnet authority's offline tools (key generation,
// the credential issuers, the control facts and inspection work on files
// alone and never touch a mesh node) and the views of a temporary node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/commands/subnet_control.h"
#include "cli/commands/subnet_fact.h"
#include "cli/commands/subnet_remove.h"
#include "cli/commands/subnet_view.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kDefaultSubnetGrantTtlSecs = 604'800;  // 7 days
// The default validity start lies this far behind the clock, for skew.
inline constexpr uint64_t kSubnetStartHeadroomSecs = 60;

struct SubnetKeygenArgs {
  bool inspect_target = false;
  std::optional<std::string> out;
  std::optional<std::string> note;
  bool force = false;
  bool accept_windows_dacl = false;  // accepted; file modes are enforced here
};

struct IssueDirectArgs {
  bool inspect_target = false;
  std::string root_key;
  std::string authority;
  std::string subject;
  std::string scope;
  std::string rights;
  uint32_t topology_epoch = 0;
  uint32_t generation = 1;
  std::optional<uint64_t> not_before;
  uint64_t ttl_secs = kDefaultSubnetGrantTtlSecs;
  std::string out;
  bool force = false;
  bool insecure_permissions = false;
};

struct IssueIssuerArgs {
  bool inspect_target = false;
  std::string root_key;
  std::string authority;
  std::string issuer;
  std::string scope;
  std::string max_rights;
  uint32_t topology_epoch = 0;
  uint32_t generation = 1;
  std::optional<uint64_t> not_before;
  uint64_t ttl_secs = kDefaultSubnetGrantTtlSecs;
  std::string out;
  bool force = false;
  bool insecure_permissions = false;
};

struct IssueDelegatedArgs {
  bool inspect_target = false;
  std::string issuer_grant;
  std::string issuer_key;
  std::string subject;
  std::string scope;
  std::string rights;
  uint32_t generation = 1;
  std::optional<uint64_t> not_before;
  uint64_t ttl_secs = kDefaultSubnetGrantTtlSecs;
  std::string out;
  bool force = false;
  bool insecure_permissions = false;
};

struct SubnetInspectArgs {
  bool inspect_target = false;
  std::string file;
};

// The `subnet` subcommands this program offers.
using SubnetCommand = std::variant<SubnetKeygenArgs, IssueDirectArgs, IssueIssuerArgs, IssueDelegatedArgs,
                                   IssueControlFactArgs, SubnetInspectArgs, SubnetViewArgs, SubnetInviteArgs,
                                   SubnetJoinArgs, SubnetMembersArgs, SubnetLeaveCommand, SubnetActivateCommand,
                                   RemoveArgs>;

grammar::Command subnet_definition();
Result<SubnetCommand, grammar::ReadError> subnet_command_from_matches(grammar::ArgMatches& m);
std::string_view subnet_subcommand_name(const SubnetCommand& command);

// `--not-before` when given, else now minus the headroom (0 before it).
uint64_t defaulted_subnet_start(const std::optional<uint64_t>& not_before, uint64_t now_secs);

// The views run on a temporary supervisor: their body is
// `subnet_view_command`, awaited on the runtime.
bool subnet_runs_on_runtime(const SubnetCommand& command);

// The subnet subcommands take what the identity ones take; not the views.
Status<CliError> subnet_command(const SubnetCommand& command, const AuthorityCommandContext& ctx);

}  // namespace zev

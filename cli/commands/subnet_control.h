// The `subnet` subcommands that act through the node a state directory
// names: links (invite, join), the inventory (members), and this device's
// relations (leave, activate). The node answers; these print what it says.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

struct SubnetInviteArgs {
  std::string scope;
  std::optional<std::string> rights;
  std::optional<std::string> state_dir;
  std::optional<WideDuration> ttl;
  bool require_approval = false;
  std::optional<std::string> for_subject;
  std::optional<std::string> out;

  bool operator==(const SubnetInviteArgs&) const = default;
};

struct SubnetJoinArgs {
  std::string token;  // "-": standard input
  std::optional<std::string> state_dir;
  bool yes = false;
  bool switch_active = false;  // `--switch`

  bool operator==(const SubnetJoinArgs&) const = default;
};

struct SubnetMembersArgs {
  std::string scope;
  std::optional<std::string> state_dir;
  std::vector<std::string> verifiers;  // as written
  std::optional<std::string> root_key;
  std::optional<std::string> authority;
  WideDuration wait = WideDuration::from_secs(10);
  bool insecure_permissions = false;

  bool operator==(const SubnetMembersArgs&) const = default;
};

// `subnet leave` and `subnet activate` take the same record.
struct SubnetLeaveArgs {
  std::string scope;
  std::optional<std::string> state_dir;

  bool operator==(const SubnetLeaveArgs&) const = default;
};

// The alternatives that carry `SubnetLeaveArgs`.
struct SubnetLeaveCommand {
  SubnetLeaveArgs args;
  bool operator==(const SubnetLeaveCommand&) const = default;
};
struct SubnetActivateCommand {
  SubnetLeaveArgs args;
  bool operator==(const SubnetActivateCommand&) const = default;
};

// Adds remove, invite, join, members, leave and activate, in that order.
void add_subnet_control_subcommands(grammar::Command& c);
Result<SubnetInviteArgs, grammar::ReadError> subnet_invite_from_matches(grammar::ArgMatches& m);
Result<SubnetJoinArgs, grammar::ReadError> subnet_join_from_matches(grammar::ArgMatches& m);
Result<SubnetMembersArgs, grammar::ReadError> subnet_members_from_matches(grammar::ArgMatches& m);
Result<SubnetLeaveArgs, grammar::ReadError> subnet_leave_from_matches(grammar::ArgMatches& m);

// `read_stdin` and `stdin_is_terminal` stand in for standard input in tests;
// empty: the real one.
struct SubnetJoinInput {
  std::function<Result<std::string, std::string>()> read_stdin;
  std::function<bool()> stdin_is_terminal;
};

Status<CliError> subnet_invite(const SubnetInviteArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> subnet_join(const SubnetJoinArgs& a, const AuthorityCommandContext& ctx,
                             const SubnetJoinInput& input = {});
Status<CliError> subnet_members(const SubnetMembersArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> subnet_leave(const SubnetLeaveArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> subnet_activate(const SubnetLeaveArgs& a, const AuthorityCommandContext& ctx);

}  // namespace zev

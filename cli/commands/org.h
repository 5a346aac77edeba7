// `zev-edev org`: the org root key and the documents it signs. The offline
// subcommands work on local files only; the control-plane ones act through
// the node of a state directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/commands/org_control.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "core/identity/entity.h"
#include "platform/result.h"

namespace zev {

struct OrgKeygenArgs {
  bool inspect_target = false;
  std::optional<std::string> out;
  std::optional<std::string> note;
  bool force = false;
  bool accept_windows_dacl = false;  // accepted; file modes are enforced here
};

// What every subcommand that signs with the org root key takes.
struct OrgKeyArgs {
  bool inspect_target = false;
  std::string org_key;
  bool insecure_permissions = false;
};

inline constexpr uint64_t kDefaultCertTtlSecs = 31'536'000;  // 365 days

struct OrgIssueCertArgs : OrgKeyArgs {
  std::string member;
  uint32_t generation = 0;
  uint64_t ttl_secs = kDefaultCertTtlSecs;
  std::string out;
  bool force = false;
};

struct OrgIssueFloorsArgs : OrgKeyArgs {
  std::vector<std::string> floors;  // MEMBER=GEN, as given
  std::string out;
  bool force = false;
};

inline constexpr uint64_t kDefaultGrantTtlSecs = 604'800;  // 7 days

struct OrgGrantDispatcherArgs : OrgKeyArgs {
  std::string dispatcher;
  std::optional<std::string> capability;
  bool any_capability = false;
  uint64_t ttl_secs = kDefaultGrantTtlSecs;
  std::string out;
  bool force = false;  // always refused
};

struct OrgGrantCapabilityArgs : OrgKeyArgs {
  std::string grantee_org;
  std::string capability;
  bool invoke = false;
  bool discover = false;
  std::optional<std::string> target_node;
  std::optional<std::string> target_any_owned_by;
  uint64_t ttl_secs = kDefaultGrantTtlSecs;
  std::string out;
  std::optional<std::string> audience_out;
  bool force = false;  // always refused
  bool accept_windows_dacl = false;
};

struct OrgAudienceKeygenArgs {
  std::string org_key;
  bool insecure_permissions = false;
  std::string out;
};

// The `org` subcommands this program offers.
using OrgCommand = std::variant<OrgKeygenArgs, OrgIssueCertArgs, OrgIssueFloorsArgs, OrgGrantDispatcherArgs,
                                OrgGrantCapabilityArgs, OrgAudienceKeygenArgs, OrgInviteArgs, OrgApproveArgs,
                                OrgJoinArgs, OrgLeaveArgs, OrgRemoveArgs, OrgMembersArgs>;

grammar::Command org_definition();
Result<OrgCommand, grammar::ReadError> org_command_from_matches(grammar::ArgMatches& m);
std::string_view org_subcommand_name(const OrgCommand& command);
// The `members` record, read on its own.
Result<OrgMembersArgs, grammar::ReadError> org_members_from_matches(grammar::ArgMatches& m);

// The --floor values in member order: "--floor '{v}' must be
// <member-hex>=<generation>", "--floor '{v}': generation must be a u32:
// {reason}", "--floor lists member {member as written} more than once", or
// the entity id texts (all code 2).
Result<std::map<EntityId, uint32_t>, CliError> parse_floor_entries(const std::vector<std::string>& values);

// The org subcommands take what the identity ones take.
Status<CliError> org_command(const OrgCommand& command, const AuthorityCommandContext& ctx);

}  // namespace zev

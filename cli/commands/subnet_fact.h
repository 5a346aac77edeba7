// `zev-edev subnet issue-control-fact`: one signed control fact of a subnet
// authority (descriptor, gateway advertisement, export policy, revocation
// floor, subject floor), written offline as the framed bytes a node applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/zori/subnet_error.h"
#include "platform/result.h"

namespace zev {

// What every fact kind takes: who signs, what it covers, where it goes.
struct FactCommonArgs {
  bool inspect_target = false;
  std::string root_key;
  std::string authority;
  std::string scope;
  uint32_t topology_epoch = 0;
  uint64_t revision = 0;
  std::string out;
  bool force = false;
  bool insecure_permissions = false;
};

void add_fact_common_args(grammar::Command& c);
Result<FactCommonArgs, grammar::ReadError> fact_common_args_from_matches(grammar::ArgMatches& m);

struct FactDescriptorArgs {
  FactCommonArgs common;
};

struct FactGatewayArgs {
  FactCommonArgs common;
  std::string gateway;
  std::string gateway_node;
  std::optional<uint64_t> not_before;
  uint64_t ttl_secs = 604'800;
};

struct FactExportPolicyArgs {
  FactCommonArgs common;
  std::vector<std::string> channels;
  std::optional<uint64_t> not_before;
  uint64_t ttl_secs = 604'800;
};

struct FactFloorArgs {
  FactCommonArgs common;
  uint32_t minimum_generation = 0;
};

struct FactSubjectFloorArgs {
  FactCommonArgs common;
  std::string subject;
  std::string rights = "attach";
  uint32_t minimum_generation = 0;
};

using ControlFactCommand =
    std::variant<FactDescriptorArgs, FactGatewayArgs, FactExportPolicyArgs, FactFloorArgs, FactSubjectFloorArgs>;

struct IssueControlFactArgs {
  ControlFactCommand kind;
};

grammar::Command issue_control_fact_definition();
Result<IssueControlFactArgs, grammar::ReadError> issue_control_fact_from_matches(grammar::ArgMatches& m);

// The signer of a fact and what it names, parsed in this order: the key file,
// `--authority`, `--scope`. The keypair is wiped with the record.
struct FactSigner {
  EntityKeypair key;
  EntityId authority;
  SubnetId scope;
};
Result<FactSigner, CliError> load_fact_signer(const std::string& root_key, bool insecure, std::string_view authority,
                                              std::string_view scope);

// "0x" (lowercase) and hex of either case, or decimal; one leading "+".
// Else "{option} `{text}` is not a u64" (code 2).
Result<uint64_t, CliError> parse_gateway_node(std::string_view option, std::string_view text);

// "{what}: subnet:{code}", code 2: how the subnet cores' refusals are shown.
CliError subnet_refusal(std::string_view what, SubnetError error);

// The --inspect-target report of a subnet signer: mode offline, the signer's
// fingerprint, its key file as the source and `out` as the destination, each
// from a flag; `issuer_grant` adds "issuer_grant_source". Nothing is signed.
Status<CliError> inspect_subnet_signer(const EntityKeypair& key, const std::string& key_path, const std::string& out,
                                       const AuthorityCommandContext& ctx,
                                       const std::optional<std::string>& issuer_grant = std::nullopt);

Status<CliError> issue_control_fact(const IssueControlFactArgs& args, const AuthorityCommandContext& ctx);

}  // namespace zev

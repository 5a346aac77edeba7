// The members inventory of `org members` and `subnet members`: what the
// node of a state directory issued and observes itself, and, for each named
// verifier, a signed observation carried by that node and checked here. The
// signing key never leaves this process; the node only carries requests.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "core/identity/entity.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class OrgKeypair;

// Who signs the verifiers' requests: the org root, or the subnet authority
// root with the authority it speaks for.
struct SubnetMembersSigner {
  const EntityKeypair* root = nullptr;
  EntityId authority;
};
using MembersSigner = std::variant<const OrgKeypair*, SubnetMembersSigner>;

// Present only when at least one --verifier was given.
struct MembersRemotePart {
  MembersSigner signer;
  std::vector<std::string> verifiers;  // as written: `self` or a contact
  WideDuration wait = WideDuration::from_secs(10);
};

struct MembersQuery {
  std::string kind;    // "org" or "subnet"
  std::string target;  // org: 64 lowercase hex; subnet: the scope as typed
  std::optional<std::string> state_dir;
  std::optional<MembersRemotePart> remote;
};

// Asks the node for its inventory, adds `remote` rows when asked, prints.
// Refusals: a node that does not answer "no running node answered ({kind});
// inventory is read from a running `zev-edev up`" (6); the node's `error`
// text (1); a --wait too long for its 5s margin (2).
Status<CliError> collect_member_observations(const MembersQuery& q, const AuthorityCommandContext& ctx);

// One row per verifier, in order, asked one after another through the node
// of `node_dir`. Setup faults end it; a verifier's bad answer is its row.
Result<nlohmann::json, CliError> collect_verifier_observations(const std::string& node_dir, const MembersQuery& q,
                                                               const nlohmann::json& inventory,
                                                               const AuthorityCommandContext& ctx);

}  // namespace zev

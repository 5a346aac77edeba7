// `zev-edev node adopt`: installs an org's ownership of this node (its
// membership certificate, optional floors bundle and shared audience) into
// the authority directory the next `up` reads. Offline: no node is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "platform/result.h"

namespace zev {

struct AdoptArgs {
  bool inspect_target = false;
  std::string cert;
  std::optional<std::string> identity;
  std::optional<std::string> entity;
  std::optional<std::string> authority_dir;
  std::optional<std::string> floors;
  std::optional<std::string> audience;
  uint64_t skew_secs = 0;
  bool insecure_permissions = false;
};

grammar::Command adopt_definition();
Result<AdoptArgs, grammar::ReadError> adopt_args_from_matches(grammar::ArgMatches& m);

// The default authority directory is the one `up` installs from: the
// profile's state root (the context's profile) joined with "authority".
Status<CliError> run_node_adopt(const AdoptArgs& args, const AuthorityCommandContext& ctx);

}  // namespace zev

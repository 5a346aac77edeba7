// `subnet remove`: a subject floor signed here with the offline root key,
// handed to each named verifier in turn (directly as a mesh peer with the
// PSK, or carried by the operator's running node), and judged only from each
// verifier's own signed attestation.
#pragma once

#include <cstdint>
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

struct RemoveArgs {
  std::string root_key;
  std::string authority;
  std::string scope;
  uint32_t topology_epoch = 0;
  uint64_t revision = 0;
  std::string subject;
  std::string rights = "attach";
  uint32_t minimum_generation = 0;
  std::vector<std::string> verifiers;  // as written, in order
  std::optional<std::string> psk_hex;
  std::optional<std::string> state_dir;
  bool dry_run = false;
  WideDuration wait = WideDuration::from_secs(10);
  bool insecure_permissions = false;

  bool operator==(const RemoveArgs&) const = default;
};

grammar::Command subnet_remove_definition();
Result<RemoveArgs, grammar::ReadError> subnet_remove_from_matches(grammar::ArgMatches& m);

// Exit 0 whatever the verifiers answered; failures are the command's own
// (arguments, key file, profile, the operator node for `self`).
Status<CliError> run_subnet_remove(const RemoveArgs& a, const AuthorityCommandContext& ctx);

}  // namespace zev

// `zev-edev invite`: create, inspect and manage join tokens on the node of
// one state directory that runs with `up --enroll`. Everything but `inspect`
// is one control request; `inspect` decodes a token offline.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "cli/parsers.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct InviteCreateArgs {
  std::optional<std::string> state_dir;
  std::optional<WideDuration> ttl;
  bool require_approval = false;
  std::optional<std::string> for_subject;
  std::optional<std::string> out;
  std::optional<std::string> addr;
  std::optional<std::string> subnet;
  std::optional<std::string> subnet_rights;
  std::optional<std::string> org;
  std::optional<std::string> channel;
  std::optional<std::string> channel_rights;
  // Set only by the org, subnet and channel invite commands.
  bool standalone = false;
};
struct InviteInspectArgs {
  std::string token;  // "-": standard input
};
struct InviteStatusArgs {
  std::optional<std::string> state_dir;
  std::optional<std::string> offer_id;
};
struct InviteRevokeArgs {
  std::optional<std::string> state_dir;
  std::string offer_id;
};
// `approve` and `deny`.
struct InviteDecideArgs {
  std::optional<std::string> state_dir;
  std::string offer_id;
  std::string subject;
  bool approve = true;
};

using InviteCommand = std::variant<InviteCreateArgs, InviteInspectArgs, InviteStatusArgs,
                                   InviteRevokeArgs, InviteDecideArgs>;

grammar::Command invite_definition();
Result<InviteCommand, grammar::ReadError> invite_command_from_matches(grammar::ArgMatches& m);

// The "invite_create" request, every value checked before anything is sent;
// refusals exit 2. Values go out as typed (less leading "0x" where shown).
Result<std::string, CliError> invite_create_request(const InviteCreateArgs& args);
// The temporary name `publish_seed_file` writes an `--out` token through: the
// extension of the file name replaced by "tmp-zududed-join".
std::string token_temp_path(const std::string& out);

struct InviteContext {
  std::string profile;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;
  // Reads standard input to its end (`invite inspect -`); absent: the real one.
  std::function<Result<std::string, std::string>()> read_stdin;
};

Status<CliError> invite_command(const InviteCommand& command, const InviteContext& ctx);

// A scoped `invite` (channel, subnet) is `invite create` of a standalone link;
// these are the fields every such command carries.
template <class ScopedInviteArgs>
InviteCreateArgs standalone_invite_args(const ScopedInviteArgs& a) {
  InviteCreateArgs create;
  create.state_dir = a.state_dir;
  create.ttl = a.ttl;
  create.require_approval = a.require_approval;
  create.for_subject = a.for_subject;
  create.out = a.out;
  create.standalone = true;
  return create;
}

// The link of a standalone join: `token` itself, or for "-" standard input
// trimmed of surrounding white space, which needs `yes` (standard input
// cannot also answer the prompt). `read_stdin` empty: the real one. The
// caller wipes the text.
Result<std::string, CliError> take_link_text(const std::string& token, bool yes,
                                             const std::function<Result<std::string, std::string>()>& read_stdin);

}  // namespace zev

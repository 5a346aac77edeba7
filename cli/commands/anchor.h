// `zev-edev anchor credential`: browser bootstrap credentials, minted from an
// issuer identity and the trust domain's PSK, and inspected. Offline. A
// credential carries the PSK in clear, so it is handled as a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kDefaultInviteTtlSecs = 900;
inline constexpr uint64_t kDefaultBootstrapPskTtlSecs = 2'592'000;  // 30 days

struct MintArgs {
  bool inspect_target = false;
  std::string root;
  std::string issuer_identity;
  bool insecure_permissions = false;
  std::string anchor_noise_pubkey;
  std::optional<std::string> psk_hex;
  std::optional<std::string> psk_file;
  std::string url;
  uint64_t invite_ttl_secs = kDefaultInviteTtlSecs;
  uint64_t psk_ttl_secs = kDefaultBootstrapPskTtlSecs;
  std::optional<std::string> out;
  bool force = false;
};

struct AnchorInspectArgs {
  bool inspect_target = false;
  std::string credential;  // the text, or "@" and a path
  std::optional<std::string> psk_hex;
};

using AnchorCommand = std::variant<MintArgs, AnchorInspectArgs>;

grammar::Command anchor_definition();
Result<AnchorCommand, grammar::ReadError> anchor_command_from_matches(grammar::ArgMatches& m);
std::string_view anchor_subcommand_name(const AnchorCommand& command);

Status<CliError> anchor_command(const AnchorCommand& command, const AuthorityCommandContext& ctx);

}  // namespace zev

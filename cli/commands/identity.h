// `zev-edev identity`: generate, show and fingerprint operator identity
// files, and revoke delegation issuers in the per-user revocation store. All
// four work on local files only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/identity_file.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct GenerateArgs {
  bool inspect_target = false;
  std::optional<std::string> out;
  std::optional<std::string> note;
  bool force = false;
};

// `show` and `fingerprint` take the same arguments.
struct IdentityFileArgs {
  bool inspect_target = false;
  std::string path;
  bool insecure_permissions = false;
};
struct IdentityShowArgs : IdentityFileArgs {};
struct IdentityFingerprintArgs : IdentityFileArgs {};

struct RevokeArgs {
  bool inspect_target = false;
  std::string issuer;
  uint32_t generation = 1;
  bool subject = false;
  std::optional<std::string> revocation_store;
};

using IdentityCommand = std::variant<GenerateArgs, IdentityShowArgs, IdentityFingerprintArgs, RevokeArgs>;

grammar::Command identity_definition();
Result<IdentityCommand, grammar::ReadError> identity_command_from_matches(grammar::ArgMatches& m);

// What the authority commands (identity, org) run with. Tests replace the
// file operations, the clock and the pause between lock probes.
struct AuthorityCommandContext {
  std::string profile;
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;
  FileOps* ops = nullptr;               // the process-wide one when null
  Clock* clock = nullptr;               // the system clock when null
  std::function<void(Duration)> pause;  // a real sleep when empty
};

// Unix seconds on the context's wall clock; 0 before the epoch.
uint64_t authority_unix_now(const AuthorityCommandContext& ctx);

// path, operator_id_hex, public_key_hex, node_id_hex, created_at, note (when
// present). The seed is never part of it.
OutValue identity_report(const std::string& path, const OperatorIdentityFile& file);

Status<CliError> identity_command(const IdentityCommand& command, const AuthorityCommandContext& ctx);

}  // namespace zev

// The per-command context of commands that sign or supervise: who the
// operator is (a keypair from an identity file, or a throw-away one), and the
// SDK identity built from the same file. Exposes asio.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/target.h"
#include "core/identity/entity.h"
#include "core/redozu/redozu_runtime.h"
#include "core/redozu/vesk_client.h"
#include "platform/result.h"
#include "sdk/zori.h"

namespace zev {

inline constexpr const char* kIdentityRequired =
    "no operator identity configured; pass --identity <PATH> or set `identity = \"...\"` under your profile in the "
    "config file. Admin / ICE commits refuse to sign with an ephemeral keypair.";
inline constexpr const char* kEphemeralIdentityWarning =
    "no operator identity configured; using an ephemeral keypair. Run `zev-edev identity generate --out <PATH>` and "
    "point your profile at the result for stable operator id.";

// What the context knows of the operator, resolved before anything starts.
struct OperatorIdentity {
  EntityKeypairHandle keypair;
  // True when `keypair` came from an identity file.
  bool configured = false;
  // Present exactly when `configured`; shares `keypair`.
  std::optional<ZoriIdentity> sdk_identity;
};

// The endpoint check, then `--identity` over the profile's `identity`: the
// file's keypair, the refusal when `require_identity`, or a fresh keypair with
// a WARN line. Blocks on the file read.
Result<OperatorIdentity, CliError> resolve_operator_identity(const Profile& profile,
                                                             const std::optional<std::string>& identity_path,
                                                             bool require_identity);

// One per command, owned by the command body until its result is printed.
// Nothing of it is written to disk. The local form runs a temporary
// supervisor on the runtime that built it; release() it, or drop it, before
// that runtime stops.
struct CliContext {
  OperatorIdentity operator_identity;
  // The node the temporary supervisor runs as.
  uint64_t node = 0;
  // Absent in a context that attaches to a remote node.
  std::unique_ptr<RedoZuRuntime> supervisor;
  // The operator's client of `supervisor`; it holds no operator policy, so
  // every event reaches the loop unsigned.
  std::unique_ptr<VeskClient> vesk;
  // The command line's own node, attached to the remote target; present
  // only in the remote form.
  std::optional<Zori> zori;

  // Stops the supervisor in order: every event queued before is applied and
  // audited first. Its state stays readable. True when it ended on its own.
  // Then stops the remote form's node.
  asio::awaitable<bool> release();

  // The local form: no remote target. The identity file is read on the
  // blocking pool. Pass the profile from a named local, never a temporary
  // inside the co_await expression (see platform/runtime.h).
  static asio::awaitable<Result<CliContext, CliError>> build(Profile profile,
                                                            std::optional<std::string> identity_path, uint64_t node,
                                                            bool require_identity);

  // The remote form: the operator as in the local form, then the command
  // line's own node attached to `target` (its failures unchanged); no
  // supervisor, no Vesk client.
  static asio::awaitable<Result<CliContext, CliError>> build_remote(RemoteAttachTarget target, Profile profile,
                                                                   std::optional<std::string> identity_path,
                                                                   bool require_identity,
                                                                   NodeEnvironment env = {});
};

}  // namespace zev

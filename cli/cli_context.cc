/*
 * Works out who the operator is and builds the context a command runs with, in a local form around
 * a temporary supervisor or a remote form around an attached node. Both builders send the blocking
 * identity read to the pool and go on only when it succeeds, so a refused identity leaves nothing
 * running. The local builder then starts the supervisor and hangs the client on it; the remote one
 * attaches its node and leaves both of those empty. release() looks at what is present, so one
 * call ends either form.
 */
#include "cli/cli_context.h"

#include "cli/identity_file.h"
#include "cli/target.h"
#include "platform/log.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Result<OperatorIdentity, CliError>, JoinError>> resolve_on_pool(
    Profile profile, std::optional<std::string> identity_path, bool require_identity) {
  // The parameters die when this function returns, which can be before the job runs, so the lambda
  // takes them over by move instead of referring to them.
  return spawn_blocking([profile = std::move(profile), identity_path = std::move(identity_path), require_identity] {
    return resolve_operator_identity(profile, identity_path, require_identity);
  });
}

// The operator, resolved on the blocking pool; a lost job is code 1.
asio::awaitable<Result<OperatorIdentity, CliError>> resolve_operator_async(Profile profile,
                                                                          std::optional<std::string> identity_path,
                                                                          bool require_identity) {
  auto resolving = resolve_on_pool(std::move(profile), std::move(identity_path), require_identity);
  Result<Result<OperatorIdentity, CliError>, JoinError> resolved = co_await std::move(resolving);
  // Two layers can fail. The outer one says the job itself did not finish; an error of the
  // identity read sits inside the value and is passed on unchanged below.
  if (!resolved.ok()) co_return err(cli_error("identity file read task failed: " + resolved.error().message, kExitFailure));
  co_return std::move(resolved).value();
}

}  // namespace

Result<OperatorIdentity, CliError> resolve_operator_identity(const Profile& profile,
                                                             const std::optional<std::string>& identity_path,
                                                             bool require_identity) {
  ZEV_TRY(check_profile_endpoint(profile));
  // The command line wins: with `--identity a` and a profile naming `b`, only `a` is read, and a
  // failure to load it does not fall back to `b`.
  const std::optional<std::string>& path = identity_path ? identity_path : profile.identity;
  OperatorIdentity id;
  if (path) {
    ZEV_TRY_ASSIGN(ZoriIdentity sdk, load_operator_identity(*path));
    id.keypair = sdk.keypair;
    id.configured = true;
    // Moved last, because the keypair is taken out of `sdk` above.
    id.sdk_identity = std::move(sdk);
    return id;
  }
  // Comes before the key is generated, so a command that must sign never gets a throw-away key.
  if (require_identity) return err(cli_error(kIdentityRequired, kExitUsage));
  ZEV_LOG_WARN("zez_zori::context", kEphemeralIdentityWarning);
  id.keypair = make_keypair_handle(EntityKeypair::generate());
  return id;
}

asio::awaitable<Result<CliContext, CliError>> CliContext::build(Profile profile,
                                                               std::optional<std::string> identity_path,
                                                               uint64_t node, bool require_identity) {
  auto resolving = resolve_operator_async(std::move(profile), std::move(identity_path), require_identity);
  Result<OperatorIdentity, CliError> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  CliContext ctx;
  ctx.operator_identity = std::move(resolved).value();
  ctx.node = node;
  Runtime* rt = Runtime::current();
  // A missing runtime is a programming error, not a user error, so it does not become a CliError.
  if (rt == nullptr) bug("CliContext::build runs on a runtime");
  Clock& clock = SystemClock::instance();
  ctx.supervisor = RedoZuRuntime::start(*rt, node, clock);
  // The client is made from the supervisor's handle and snapshot cell, so the supervisor has to be
  // started first.
  ctx.vesk = std::make_unique<VeskClient>(ctx.operator_identity.keypair, ctx.supervisor->handle(),
                                          ctx.supervisor->snapshot_cell(), clock);
  co_return ctx;
}

asio::awaitable<Result<CliContext, CliError>> CliContext::build_remote(RemoteAttachTarget target, Profile profile,
                                                                      std::optional<std::string> identity_path,
                                                                      bool require_identity, NodeEnvironment env) {
  auto resolving = resolve_operator_async(std::move(profile), std::move(identity_path), require_identity);
  Result<OperatorIdentity, CliError> resolved = co_await std::move(resolving);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  CliContext ctx;
  ctx.operator_identity = std::move(resolved).value();
  // Without an identity file the node runs under a key of its own, not the
  // ephemeral operator key.
  auto attaching = build_cli_zori(ctx.operator_identity.sdk_identity, std::move(target), std::move(env));
  Result<Zori, CliError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(std::move(attached).error());
  ctx.zori = std::move(attached).value();
  co_return ctx;
}

asio::awaitable<bool> CliContext::release() {
  // Stays true for a remote context, which has no supervisor to end badly.
  bool ended = true;
  if (supervisor) ended = co_await supervisor->stop();
  if (zori) {
    // The node is taken out and the member cleared before the wait, so a second release() finds no
    // node to shut down. The supervisor pointer is kept, since its state may still be read.
    Zori node = std::move(*zori);
    zori.reset();
    (void)co_await Zori::shutdown(std::move(node));
  }
  co_return ended;
}

}  // namespace zev

/*
 * Gets tool descriptors from a remote mesh node, in two coroutines run one after the other.
 * typegen_live_context turns the profile and flags into a target and builds a context for it, or
 * only prints an inspection. typegen_live_acquire takes over that context, runs discovery under a
 * deadline, and returns the descriptors with their capture time. It owns the context from then on
 * and releases it before each of its returns.
 */
#include "cli/typegen/live.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cli/deadline_await.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/profile_load.h"
#include "cli/provenance.h"
#include "cli/scope.h"
#include "cli/typegen/live_discovery.h"
#include "platform/runtime.h"

namespace zev {
namespace {

constexpr const char* kNeedsTarget =
    "zev-edev typegen live discovery needs a mesh target: pass --node-addr <IP:PORT> --node-pubkey <HEX> "
    "--node-id <N> --psk-from file:<PATH> (each defaultable in the profile), or use --from-snapshot for offline "
    "generation.";
constexpr std::string_view kNothingFound =
    "warning: live discovery found no tools within 5s \u2014 the capability fold may still be populating, or "
    "this node advertises none; proceeding with an empty set.\n";

// A plain callable: g++ 12 mangles the captures of lambdas made inside a
// coroutine.
struct Discover {
  std::vector<std::string> tags;
  std::vector<std::string> tools;
  std::shared_ptr<ZoriNode> node;
  asio::awaitable<Result<std::vector<ToolDescriptor>, CliError>> operator()() {
    // Moves the members out, so an instance is good for one call only.
    return typegen_live_discover(std::move(tags), std::move(tools), std::move(node));
  }
};

}  // namespace

// Success has two forms: a context to go on with, or an empty optional, meaning the inspection was
// printed and the caller has nothing left to run.
asio::awaitable<Result<std::optional<CliContext>, CliError>> typegen_live_context(LiveContextRequest request,
                                                                               OutputSink& out) {
  auto loading = load_profile_async(request.profile, request.config);
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  Profile profile = std::move(loaded).value();

  auto resolved = resolve_attach_args(profile, request.remote, kLiveDefaultBind);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  // Differs from the error above: the arguments were valid, but neither the flags nor the profile
  // named a target.
  if (!resolved.value()) co_return err(cli_error(kNeedsTarget, kExitUsage));
  RemoteAttachTarget target = std::move(*resolved.value());

  if (request.remote.inspect_target) {
    // Sits before build_remote, so an inspection never builds a context. It borrows `target`,
    // which is moved away only further down.
    auto report = resolve_execution_scope(profile, request.remote, "remote", request.identity, &target);
    if (!report.ok()) co_return err(std::move(report).error());
    report.value().destination = request.destination;
    Status<CliError> printed = write_target_inspection(report.value(), request.format, out);
    if (!printed.ok()) co_return err(std::move(printed).error());
    co_return std::optional<CliContext>();
  }
  auto building = CliContext::build_remote(std::move(target), std::move(profile), std::move(request.identity),
                                           /*require_identity=*/false);
  Result<CliContext, CliError> built = co_await std::move(building);
  if (!built.ok()) co_return err(std::move(built).error());
  co_return std::optional<CliContext>(std::move(built).value());
}

asio::awaitable<Result<AcquiredDescriptors, CliError>> typegen_live_acquire(std::optional<Deadline> deadline,
                                                                            CliContext context,
                                                                            std::vector<std::string> tags,
                                                                            std::vector<std::string> tools,
                                                                            OutputSink& warn, Clock& clock) {
  std::shared_ptr<ZoriNode> node = context.zori ? context.zori->node() : nullptr;
  if (!node) {
    (void)co_await context.release();
    co_return err(cli_error("live typegen needs a context attached to a remote node", kExitFailure));
  }
  // A given deadline is used as it stands; otherwise the default wait counts from now. The
  // saturating add keeps a very late clock value from wrapping round to a deadline in the past.
  const Deadline until = deadline ? *deadline : saturating_add(clock.now(), kLiveAcquireWait);
  // Named, not a temporary of the co_await expression (see platform/runtime.h).
  Discover discover{std::move(tags), std::move(tools), node};
  auto bounded = with_deadline<std::vector<ToolDescriptor>>(until, discover(), clock);
  Result<std::vector<ToolDescriptor>, CliError> found = co_await std::move(bounded);
  // Drops this frame's share of the node before the context is released on either path below.
  node.reset();
  if (!found.ok()) {
    (void)co_await context.release();
    co_return err(std::move(found).error());
  }
  // A diagnostic: a closed standard error does not stop the command.
  if (found.value().empty()) (void)warn.write_all(kNothingFound);
  AcquiredDescriptors acquired;
  // Taken after discovery has ended, from the wall clock rather than the one used for the
  // deadline. The cast drops fractions, so 12.9 seconds becomes 12.
  acquired.captured_at = format_utc_rfc3339(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
  (void)co_await context.release();
  // Moved only now because the emptiness test above still needed the list.
  acquired.descriptors = std::move(found).value();
  co_return acquired;
}

}  // namespace zev

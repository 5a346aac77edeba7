/*
 * Checks how a command-line context is built and released: which operator identity it ends up
 * with, which inputs it refuses and with what exit code, and what is left once it is released. The
 * local tests go through one helper that runs the build on a runtime and folds a failed join into
 * the same error type. One of them submits a signed commit, releases the context and then reads
 * the stopped state. The remote test starts a live node in the same process, attaches a context to
 * it over loopback, and shuts that node down before stopping the runtime.
 */
#include "cli/cli_context.h"

#include <gtest/gtest.h>

#include "cli/identity_file.h"
#include "core/zori/session_tables.h"
#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"
#include "tests/support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// 64 hex digits, so exactly 32 bytes: 31 zero bytes followed by 0x07.
const std::string kSeedHex = std::string(62, '0') + "07";

// Builds with node id 7, which the tests expect back in the context and use as the target of the
// cordon event. The lambda captures the arguments by reference, which holds because block_on
// returns only when the build is over.
Result<CliContext, CliError> build_context(Runtime& rt, Profile profile, std::optional<std::string> identity,
                                           bool require_identity) {
  auto r = rt.block_on([&]() { return CliContext::build(profile, identity, 7, require_identity); });
  // A failed join becomes code 1 with a "join: " prefix, while refusals from the build itself pass
  // through unchanged, so the tests can compare their text and code.
  if (!r.ok()) return err(cli_error("join: " + r.error().message, 1));
  return std::move(r).value();
}

TEST(CliContext, OperatorComesFromTheFileOrIsEphemeralWithOneWarning) {
  testing::TempDir dir;
  const std::string file = dir / "op.toml";
  testing::write_text(file, "seed_hex = \"" + kSeedHex + "\"\nnote = \"ignored\"\n");
  auto rt = testing::make_runtime(2);

  Profile with_missing_profile_identity;
  with_missing_profile_identity.identity = dir / "missing.toml";
  // This endpoint value is accepted; the refusal test below uses a tcp one to get the unsupported
  // error.
  with_missing_profile_identity.endpoint = "in-process";
  // --identity wins: the profile's file is never opened.
  auto configured = build_context(*rt, with_missing_profile_identity, file, true);
  ASSERT_TRUE(configured.ok()) << configured.error().message;
  const OperatorIdentity& op = configured->operator_identity;
  EXPECT_TRUE(op.configured);
  EXPECT_EQ(configured->node, 7u);
  ASSERT_TRUE(op.sdk_identity.has_value());
  EXPECT_EQ(op.sdk_identity->keypair->entity_id(), op.keypair->entity_id());
  // Loading the same file directly gives an independent key to compare with, which shows that the
  // context's key came from the file and not from a fresh one.
  auto direct = load_operator_identity(file);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->keypair->entity_id(), op.keypair->entity_id());

  // Capture starts only after the configured build, so the two warnings counted below belong to
  // the two ephemeral builds, one each.
  LogCapture logs;
  auto first = build_context(*rt, Profile{}, std::nullopt, false);
  auto second = build_context(*rt, Profile{}, std::nullopt, false);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(first->operator_identity.configured);
  EXPECT_FALSE(first->operator_identity.sdk_identity.has_value());
  // Differing ids show that an ephemeral key is made anew for each build.
  EXPECT_NE(first->operator_identity.keypair->entity_id(), second->operator_identity.keypair->entity_id());
  ASSERT_EQ(logs.count(kEphemeralIdentityWarning), 2u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.records()[0].target, "zez_zori::context");
}

TEST(CliContext, RefusalsCarryTheirTextAndExitCode) {
  testing::TempDir dir;
  const std::string open_mode = dir / "open.toml";
  testing::write_text(open_mode, "seed_hex = \"" + kSeedHex + "\"\n", 0644);
  const std::string short_seed = dir / "short.toml";
  // 62 digits decode cleanly to 31 bytes, so the refusal is about length and not about bad hex.
  testing::write_text(short_seed, "seed_hex = \"" + std::string(62, 'a') + "\"\n");
  Profile remote_endpoint;
  remote_endpoint.endpoint = "tcp://10.0.0.1:7000";

  // The message is matched as a substring and the code exactly: 1 for a file that cannot be read,
  // 2 for the other refusals here.
  struct Case {
    const char* name;
    Profile profile;
    std::optional<std::string> identity;
    bool require_identity;
    std::string message_part;
    uint8_t code;
  };
  const Case cases[] = {
      {"no identity, required", Profile{}, std::nullopt, true, kIdentityRequired, 2},
      {"endpoint", remote_endpoint, std::nullopt, false, "profile endpoint is unsupported", 2},
      {"group-readable file", Profile{}, open_mode, false, "kind: permissive_mode", 2},
      {"31-byte seed", Profile{}, short_seed, false, "decodes to 31 bytes; expected 32", 2},
      {"missing file", Profile{}, dir / "none.toml", true, "failed to read identity file", 1},
  };
  auto rt = testing::make_runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the counts apart. The endpoint case would otherwise
    // qualify for an ephemeral identity, so a count of zero shows it is refused without that
    // warning.
    LogCapture logs;
    auto r = build_context(*rt, c.profile, c.identity, c.require_identity);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(logs.count(kEphemeralIdentityWarning), 0u);
  }
}

TEST(CliContext, ReleasedContextHasAppliedAndAuditedItsCommit) {
  auto rt = testing::make_runtime(2);
  // Declared outside the inner block so that it outlives the context and sees whatever the
  // context's destructor logs.
  LogCapture logs;
  {
    auto ctx = build_context(*rt, Profile{}, std::nullopt, false);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
    ASSERT_TRUE(ctx->supervisor != nullptr);
    ASSERT_TRUE(ctx->vesk != nullptr);
    // Readable at once: the cell holds an empty snapshot from the start.
    EXPECT_EQ(ctx->supervisor->snapshot()->runtime_epoch_id, ctx->supervisor->epoch_id());

    // Release is awaited straight after the receipt, in the same coroutine, so the state read
    // below is the one left after the loop has ended.
    auto done = rt->block_on([&]() -> asio::awaitable<std::pair<Result<VeskReceipt, VeskError>, bool>> {
      auto receipt = co_await ctx->vesk->submit_signed(AdminEvent{CordonNode{7}}, "cordon");
      const bool ended = co_await ctx->release();
      co_return std::make_pair(std::move(receipt), ended);
    });
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(done->first.ok()) << done->first.error().text;
    EXPECT_EQ(done->first->commit_id, 1u);
    EXPECT_EQ(done->first->operator_id, ctx->operator_identity.keypair->origin_hash());
    EXPECT_TRUE(done->second);

    const LoopState* state = ctx->supervisor->stopped_state();
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->admin_audit().size(), 1u);
    EXPECT_EQ(state->admin_audit()[0].event, AdminEvent{CordonNode{7}});
    EXPECT_EQ(state->admin_audit()[0].outcome.kind, AdminOutcomeKind::Unverified);
  }
  // The released context's drop aborts nothing.
  EXPECT_EQ(logs.count("RedoZuRuntime dropped without shutdown — aborted in-flight tasks"), 0u);
}

// Taking the pointer by value keeps the object alive in the coroutine frame. The object is moved
// from, so the caller's pointer must not be used for it afterwards.
asio::awaitable<void> shut_down_node(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

// The remote form: the command line's own node under the operator's file
// key, attached to a live node; no supervisor runs beside it.
TEST(CliContext, RemoteFormCarriesAnAttachedNodeAndNoSupervisor) {
  testing::TempDir dir;
  const std::string file = dir / "op.toml";
  testing::write_text(file, "seed_hex = \"" + kSeedHex + "\"\n");
  auto rt = testing::make_runtime(2);
  ByteArray<32> psk_bytes{};
  psk_bytes.fill(0x44);
  const SecretBytes<32> psk(std::span<const uint8_t, 32>{psk_bytes});
  auto built = rt->block_on([&]() -> asio::awaitable<Result<Zori, SdkError>> {
    Result<Zori, SdkError> z = co_await Zori::build(Zori::builder("127.0.0.1:0", psk).value());
    if (z.ok()) (void)ZoriNode::start_task(z->node());
    co_return z;
  });
  ASSERT_TRUE(built.ok() && built->ok());
  auto daemon = std::make_shared<Zori>(std::move(*built).value());
  // Only the bind address varies between calls. Each target gets its own clone of the key and is
  // moved into the build, so every attempt needs a new one.
  auto target_for = [&](const char* bind) {
    RemoteAttachTarget t;
    t.bind = *SocketAddr::parse(bind);
    t.node_addr = daemon->node()->local_addr();
    t.node_pubkey = daemon->node()->noise_public_key();
    t.node_id = daemon->node()->node_id();
    t.psk = psk.clone();
    return t;
  };
  auto build_remote = [&](RemoteAttachTarget target, std::optional<std::string> identity, bool require) {
    Profile profile;
    auto r = rt->block_on([&]() {
      return CliContext::build_remote(std::move(target), profile, identity, require);
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };

  auto ctx = build_remote(target_for("127.0.0.1:0"), file, true);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->supervisor, nullptr);
  EXPECT_EQ(ctx->vesk, nullptr);
  ASSERT_TRUE(ctx->zori.has_value());
  // Held separately because release empties the context's own handle, and the shutdown signal is
  // still read after that.
  const std::shared_ptr<ZoriNode> own = ctx->zori->node();
  EXPECT_EQ(own->keypair()->entity_id(), ctx->operator_identity.keypair->entity_id());
  // Polled, as the daemon's side of the session need not be visible the moment the build returns.
  EXPECT_TRUE(testing::eventually([&] { return daemon->node()->sessions().session_of(own->node_id()) != nullptr; }));
  EXPECT_TRUE(rt->block_on([&]() { return ctx->release(); }).value());
  EXPECT_FALSE(ctx->zori.has_value());
  EXPECT_TRUE(own->shutdown_signal()->is_set());

  // The operator is checked first; the attach's own refusals come back unchanged.
  auto refused = build_remote(target_for("127.0.0.1:0"), std::nullopt, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), cli_error(kIdentityRequired, kExitUsage));
  auto unreachable = build_remote(target_for("[::1]:0"), file, true);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(),
            cli_error("--bind and remote target must use the same IP address family", kExitUsage));

  (void)rt->block_on(shut_down_node(daemon));
  // The runtime stops last because the node's shutdown is itself a coroutine that has to run on
  // it.
  rt->stop();
}

}  // namespace
}  // namespace zev

// `join` in process against a live enroller: a mesh node with the
// enrollment service bound on its port, redeeming against a real ledger.
#include "cli/commands/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_args.h"
#include "cli/commands/up_enroll.h"
#include "cli/grammar/parser.h"
#include "cli/output/printer.h"
#include "cli/root.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "core/enrollment/trust_domain.h"
#include "core/zori/transport.h"
#include "core/node_state/markers.h"
#include "platform/hex.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/responder.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace join_command_test {

using nlohmann::json;

// Runs the join command end to end and checks its exit codes, messages, JSON report and what it
// leaves on disk. The grammar test stops at the parsed arguments; the others share a fixture that
// starts a mesh node, creates a ledger and then binds the enrollment service on the node's port.
// That order matters, because minted tokens carry the node's address and the service's responder
// key. A test mints an invite, passes its text to the command, reads the last report from the
// shared sink and often reopens the device's store. A store must be closed again before the next
// join, which would otherwise find it in use.
ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Keeps everything printed in one string. Both the append and the read take the lock, and text()
// hands out a copy, so no caller holds a view into a buffer that a later write may move.
class JoinSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Mutable so that the const text() can lock it.
  mutable std::mutex mu_;
  std::string text_;
};

// ---- grammar

TEST(JoinGrammar, ArgumentsReadBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string expect;  // "token|state_dir|yes|wait secs|rejoin", or "exit 2: text"
  };
  // An absent state directory is written as "-", so in the row for `join -` the first dash is the
  // token itself and the second means no directory. The rows also pin the defaults (15 seconds, no
  // confirmation, no rejoin) and the unit conversion: `--wait 1m` must read back as 60.
  const std::vector<Case> cases = {
      {{"join", "T"}, "T|-|0|15|0"},
      {{"join", "-", "--yes"}, "-|-|1|15|0"},
      {{"join", "-"}, "-|-|0|15|0"},
      {{"join", "--wait", "1m", "T"}, "T|-|0|60|0"},
      {{"join", "--rejoin", "--yes", "--state-dir", "/s", "--wait", "2s", "T"}, "T|/s|1|2|1"},
      {{"join"}, "exit 2: <TOKEN>"},
      {{"join", "T", "--wait", "soon"}, "exit 2: --wait"},
      {{"join", "T", "--state-dir", ""}, "exit 2: --state-dir"},
      {{"join", "T", "--yes", "--yes"}, "exit 2: cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // The rows leave out the program name, so it is put in front to give the parser a full
    // argument vector.
    std::vector<std::string> argv{"zev-edev"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // The callback answers nullopt to every string it is asked about, so no row can take a value
    // from it.
    auto parsed = grammar::parse_args(root_definition(), argv, [](const std::string&) { return std::nullopt; });
    // rfind with position 0 is a prefix test. The prefix is eight characters long, so substr(8)
    // turns "exit 2: --wait" into "--wait", which may then appear anywhere in the error text.
    if (c.expect.rfind("exit 2: ", 0) == 0) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().exit_code, 2);
      EXPECT_NE(parsed.error().text.find(c.expect.substr(8)), std::string::npos) << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    auto cli = cli_from_matches(*parsed);
    ASSERT_TRUE(cli.ok()) << cli.error().message;
    const auto* a = std::get_if<JoinArgs>(&cli->command);
    // get_if yields null when the command holds another alternative, so this must pass before the
    // fields are read.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(command_name(cli->command), "join");
    const std::string got = a->token + "|" + a->state_dir.value_or("-") + "|" + (a->yes ? "1" : "0") + "|" +
                            std::to_string(a->wait.secs) + "|" + (a->rejoin ? "1" : "0");
    EXPECT_EQ(got, c.expect);
  }
}

// ---- the command

asio::awaitable<Result<Zori, SdkError>> build_started(ZoriBuilder builder) {
  // The builder is a by-value parameter, so it lives in the coroutine frame for as long as the
  // build is suspended.
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder));
  // Only a successful build has a node to start; a failed one goes back to the caller untouched.
  if (built.ok()) (void)ZoriNode::start_task(built->node());
  co_return built;
}

// Shutdown takes the Zori by move. The shared pointer keeps the object it is moved from alive in
// the coroutine frame until the shutdown has finished.
asio::awaitable<void> shut(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

// Members are destroyed in reverse order, so the redeemer with its ledger and the runtime go
// before the temporary directory declared first, which holds the ledger's files.
struct JoinCommandTest : ::testing::Test {
  testing::TempDir home;
  // Only a path: SetUp does not create the directory, and the test of early refusals relies on its
  // absence.
  std::string state_dir = home / "device";
  std::string ledger_dir = home / "ledger";
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  const ByteArray<32> psk_bytes = filled(0x77);
  // Initialised from psk_bytes, which must therefore stay declared above it.
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  const EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  // Read once per test, so the times in a token, the ledger calls and the expected messages agree
  // to the second even if the real clock moves on.
  const uint64_t now = unix_seconds_now();
  std::optional<Zori> enroller;
  EnrollmentRedeemer redeemer;
  std::optional<EnrollmentServiceHandle> service;
  std::string prompt_answer;  // what the terminal answers
  // Grows over all runs within a test; clear it before checking what a single run wrote.
  std::string stderr_text;
  JoinSink out;

  void SetUp() override {
    // The responder listens on TCP at the node's own UDP port: both sockets
    // come from one port choice and hold the port from then on.
    auto port = enroll_port(SocketAddr::v4_loopback(0), std::nullopt);
    ASSERT_TRUE(port.ok()) << port.error().message;
    ASSERT_TRUE(port->held.has_value());
    // The pair is split from here on: the UDP half is for the node and the TCP half for the
    // enrollment service.
    HeldEnrollPort held = std::move(*port->held);
    // The builder is given an address string and not a socket, so the UDP socket is set aside
    // first and `udp` stays in scope until the node is built. The check on local_addr() below
    // confirms that the node really got this port.
    auto udp = HeldUdpSocket::set_aside(std::move(held.udp));
    ASSERT_TRUE(udp.ok()) << udp.error();
    auto b = Zori::builder(udp->addr().to_string(), psk);
    ASSERT_TRUE(b.ok());
    auto built = rt->block_on(build_started(std::move(b).value()));
    // Two results are nested: the outer one tells whether block_on ran the coroutine, the inner
    // one whether the build succeeded.
    ASSERT_TRUE(built.ok() && built->ok());
    enroller.emplace(std::move(*built).value());
    ASSERT_EQ(enroller->node()->local_addr(), SocketAddr::v4_loopback(held.port));

    auto ledger = EnrollmentLedger::create(ledger_dir, issuer.entity_id(), {});
    ASSERT_TRUE(ledger.ok());
    redeemer.ledger = std::make_shared<InviteService>(std::move(ledger).value(), org_dir_for(ledger_dir),
                                                      SystemClock::instance());
    auto state = std::make_shared<IssuerState>();
    // A clone, because the fixture's own issuer key still signs the invites in mint().
    state->keypair = std::make_shared<EntityKeypair>(issuer.clone());
    state->psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk_bytes));
    // The key and node id come from the running node, so the enroller has to be up before the
    // issuer state can be filled in.
    state->contact_key = enroller->node()->noise_public_key();
    state->contact_node_id = enroller->node()->node_id();
    redeemer.issuer = std::make_shared<EnrollmentIssuer>(state);
    // The redeemer has to be complete by now. Its ledger and issuer are shared pointers, so what a
    // test later does through them, such as approving a claim or replacing the issuer state,
    // reaches the objects the running service uses.
    auto bound = bind_enrollment_service(*rt, {}, std::move(held.tcp), issuer, redeemer,
                                         SystemClock::instance());
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    service.emplace(std::move(bound).value());
    ASSERT_EQ(service->local_addr(), SocketAddr::v4_loopback(held.port));
  }
  // The service goes first, then the node, and the runtime last, since block_on needs it to run
  // the node's shutdown. gtest also calls this when SetUp stopped at a failed assertion, so each
  // step has to cope with a part that was never set up.
  void TearDown() override {
    service.reset();
    stop_enroller();
    rt->stop();
  }
  // Does nothing when there is no enroller. The optional is emptied before the shutdown, so a
  // second call also returns at once.
  void stop_enroller() {
    if (!enroller) return;
    auto z = std::make_shared<Zori>(std::move(*enroller));
    enroller.reset();
    (void)rt->block_on(shut(z));
  }

  // Signs an invite with the fixture's issuer and, unless `record` is false, enters it in the
  // ledger as an offer. Unset arguments point at the live enroller. An expires_at of 0 means one
  // hour from now: with now = 10000 the token is issued at 9940 and expires at 13600.
  InviteRecord mint(ApprovalMode approval = ApprovalMode::Preauthorized,
                    std::optional<std::string> endpoint = std::nullopt, uint64_t expires_at = 0,
                    bool record = true, std::optional<noise::PublicKey> responder = std::nullopt) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    // Derived from the same key the enroller runs with, so the token names the domain the device
    // will really join.
    t.trust_domain_id = bootstrap_trust_domain_digest(psk.span());
    t.direct_endpoint = endpoint ? *endpoint : enroller->node()->local_addr().to_string();
    t.responder_key = responder ? *responder : service->responder_key();
    t.issued_at = now - 60;
    t.expires_at = expires_at != 0 ? expires_at : now + 3600;
    t.approval = approval;
    t.relations = {InviteRelation::Zori};
    InviteRecord invite = InviteRecord::mint(t, issuer).value();
    if (record) {
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
      // used in a function that returns one.
      EXPECT_TRUE(redeemer.ledger->ledger.record_offer(invite.offer_terms(), now).ok());
    }
    return invite;
  }
  static std::string token_of(const InviteRecord& invite) {
    // Copied into a string because the encoded token is a temporary that ends with this statement.
    return std::string(InviteToken::encode(invite).text());
  }

  // Builds the streams and output for one run. Its callbacks capture the fixture and it points at
  // `out`, so a context must not outlive the test. Without `piped`, read_stdin keeps its default.
  JoinContext context(std::optional<std::string> piped = std::nullopt, bool terminal = false) {
    JoinContext ctx;
    ctx.format = OutputFormat::Json;
    ctx.out = &out;
    ctx.stdin_is_terminal = terminal;
    if (piped) {
      ctx.read_stdin = [piped]() -> Result<std::string, std::string> { return *piped; };
    }
    PromptStreams streams;
    streams.write_err = [this](std::string_view text) -> std::optional<std::string> {
      stderr_text.append(text);
      return std::nullopt;
    };
    // Reads prompt_answer when the command asks, not when the context is built, so a test may set
    // the answer any time before the prompt.
    streams.read_line = [this]() -> Result<std::string, std::string> { return prompt_answer; };
    ctx.streams = streams;
    return ctx;
  }

  // Runs with no terminal and nothing piped. Passing yes = false would therefore end in the
  // refusal for want of a terminal, and a "-" token would have no input.
  Status<CliError> join(const std::string& token, bool yes = true, bool rejoin = false) {
    JoinArgs a;
    a.token = token;
    a.state_dir = state_dir;
    a.yes = yes;
    a.rejoin = rejoin;
    return join_command(a, context());
  }
  // The last report printed.
  json report() const {
    const std::string text = out.text();
    // The sink keeps the reports of all runs, so the last one is found by the last newline
    // directly followed by a brace. With two reports the text from the second brace on is parsed;
    // with one there is no such newline and the whole text is used. This holds as long as no
    // nested object opens at the start of a line.
    const size_t start = text.rfind("\n{");
    return json::parse(start == std::string::npos ? text : text.substr(start + 1));
  }
  std::string store() const { return state_dir + "/join"; }
};

// A bearer token redeemed directly, installed and attached; the summary the
// operator confirms on stderr; a second run only attaches again.
TEST_F(JoinCommandTest, JoinsDirectlyAndARerunOnlyAttaches) {
  const InviteRecord invite = mint();
  // Confirmed on the terminal: YES with blanks around it.
  prompt_answer = "  YES \n";
  JoinArgs asked;
  asked.token = token_of(invite);
  asked.state_dir = state_dir;
  // With a terminal and no --yes, this run has to go through the prompt.
  const Status<CliError> first = join_command(asked, context(std::nullopt, /*terminal=*/true));
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Taken now, because report() will return the second run's output later.
  const json r = report();
  std::string device;
  {
    // Opened in its own block so that the store is released before the second join, which would
    // otherwise be told it is in use.
    auto opened = DeviceJoinState::open(store(), now);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(opened->bundle().has_value());
    device = hex_encode(opened->identity().keypair->entity_id().bytes);
  }
  // The whole object is compared, so an extra or absent key fails as well as a wrong value. The
  // optional parts this token does not carry must be present as null.
  const json want = {
      {"state", "joined"},
      {"device", device},
      {"issuer_fingerprint", root_fingerprint(issuer.entity_id())},
      {"domain_name", "home.lab"},
      {"trust_domain", hex_encode(bootstrap_trust_domain_digest(psk.span()))},
      {"contact", enroller->node()->local_addr().to_string()},
      {"relay", nullptr},
      {"subnet", nullptr},
      {"channel", nullptr},
      {"org", nullptr},
      {"installed", true},
      {"attached", true},
      {"enroll_path", "direct"},
      {"attach_path", "direct"},
  };
  EXPECT_EQ(r, want) << r.dump();
  EXPECT_EQ(stderr_text, "Joining trust domain 'home.lab' (id " + hex_encode(invite.trust_domain_id) +
                             ") run by issuer " + root_fingerprint(issuer.entity_id()) +
                             "\n  enrollment address: " + *invite.direct_endpoint +
                             "\n  token: bearer (the first redeemer joins), expires at unix " +
                             std::to_string(invite.expires_at) +
                             "\nConfirm the issuer fingerprint is the one you expect. Type YES to join: ");
  // The state directory is owner-only.
  EXPECT_EQ(std::filesystem::status(state_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Again with the responder gone: nothing is redeemed, the attach repeats.
  service.reset();
  const Status<CliError> again = join(token_of(invite));
  ASSERT_TRUE(again.ok()) << again.error().message;
  // Null here, against "direct" in the first run, shows that no redemption took place.
  EXPECT_EQ(report()["enroll_path"], nullptr);
  EXPECT_EQ(report()["attach_path"], "direct");
  EXPECT_EQ(report()["device"], device);
}

// Approval: pending (exit 0, nothing installed) until the operator approves;
// the same command then installs.
TEST_F(JoinCommandTest, PendingUntilApproved) {
  const InviteRecord invite = mint(ApprovalMode::RequireApproval);
  ASSERT_TRUE(join(token_of(invite)).ok());
  json r = report();
  EXPECT_EQ(r["state"], "pending_approval");
  EXPECT_EQ(r["detail"], "the operator must approve this device; run the same join again afterwards");
  std::string device;
  {
    auto opened = DeviceJoinState::open(store(), now);
    ASSERT_TRUE(opened.ok());
    EXPECT_FALSE(opened->bundle().has_value());
    device = hex_encode(opened->identity().keypair->entity_id().bytes);
    auto views = redeemer.ledger->ledger.offer_views();
    ASSERT_TRUE(views.ok());
    // Exactly one, since the ledger is new for each test and mint() was called once.
    ASSERT_EQ(views->size(), 1u);
    // An approval names the offer and the claim of one device. The claim key is computed from the
    // intent that the first run saved in the device's store, so it matches the claim that run left
    // in the ledger.
    const ClaimKey claim = claim_key(opened->intent());
    ASSERT_TRUE(redeemer.ledger->ledger.approve(views->front().offer_id, claim, now).ok());
  }
  EXPECT_EQ(r["device"], device);
  // The store was closed with the block above, so the command can open it. Unlike a rerun after a
  // finished join, this one goes back to the enroller, hence the "direct" enroll path below.
  const Status<CliError> joined = join(token_of(invite));
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(report()["state"], "joined");
  EXPECT_EQ(report()["device"], device);
  EXPECT_EQ(report()["enroll_path"], "direct");
}

// Refusals before any redemption: each leaves the state directory as it was.
TEST_F(JoinCommandTest, RefusedBeforeRedeeming) {
  const InviteRecord invite = mint();
  const std::string token = token_of(invite);
  // The ledger would not record it: only the device sees it.
  const InviteRecord expired = mint(ApprovalMode::Preauthorized, std::nullopt, now, /*record=*/false);
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::string> piped;
    bool yes;
    bool terminal;
    std::string answer;
    uint8_t code;
    std::string message;
    bool summarised;  // the three lines were written first
  };
  // In the first row stdin is a terminal and YES is waiting, yet the run is refused: "-" has used
  // stdin for the token, so no answer can be read from it. Confirmation failures exit 8 after the
  // summary, while bad or expired tokens exit 2 before it, even with --yes.
  const std::vector<Case> cases = {
      {"stdin token without --yes", "-", token, false, true, "YES\n", 8,
       "stdin is not a TTY; pass --yes to skip the interactive confirm prompt", true},
      {"no terminal", token, std::nullopt, false, false, "YES\n", 8,
       "stdin is not a TTY; pass --yes to skip the interactive confirm prompt", true},
      {"lower-case yes", token, std::nullopt, false, true, "yes\n", 8, "operator declined the confirmation prompt",
       true},
      {"YES and more", token, std::nullopt, false, true, "YES please\n", 8,
       "operator declined the confirmation prompt", true},
      {"expiring this second", token_of(expired), std::nullopt, true, false, "", 2,
       "this join token has expired; ask for a new one", false},
      {"not a token", "zududed-join_!!", std::nullopt, true, false, "", 2, "not a valid join token: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed because the check on the summary looks at the very start of the text, where an
    // earlier row's output would still be.
    stderr_text.clear();
    prompt_answer = c.answer;
    JoinArgs a;
    a.token = c.token;
    a.state_dir = state_dir;
    a.yes = c.yes;
    const Status<CliError> r = join_command(a, context(c.piped, c.terminal));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    // All rows share one path, so this also guarantees that the next row starts without a
    // directory.
    EXPECT_FALSE(std::filesystem::exists(state_dir));
    EXPECT_EQ(stderr_text.rfind("Joining trust domain 'home.lab'", 0) == 0, c.summarised) << stderr_text;
  }
}

// The store's owner, another token, a departure and the issuer's refusal.
TEST_F(JoinCommandTest, StoreStatesAndIssuerRefusals) {
  const InviteRecord invite = mint();
  ASSERT_TRUE(join(token_of(invite)).ok());

  // Held by a running `up`.
  {
    // Holding the store open in this same process is enough to make the command's own open fail.
    auto held = DeviceJoinState::open(store(), now);
    ASSERT_TRUE(held.ok());
    const Status<CliError> busy = join(token_of(invite));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, 1);
    EXPECT_EQ(busy.error().message, "join state " + store() + " is in use (is `zev-edev up` running with it?)");
  }
  // Another token into the same directory.
  const Status<CliError> other = join(token_of(mint()));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code, 2);
  EXPECT_EQ(other.error().message,
            store() + " already holds a join from a different token; use another --state-dir");

  // Left: refused without --rejoin; with it the marker is cleared before the
  // redemption and stays cleared when the issuer then refuses.
  uint64_t left_at = now - 5;
  {
    auto state = DeviceJoinState::open(store(), now);
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(state->mark_left(left_at).ok());
  }
  // --yes is passed here and is not enough: it confirms the prompt but does not replace --rejoin.
  const Status<CliError> left = join(token_of(invite));
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().code, 2);
  EXPECT_EQ(left.error().message, "this device left the mesh at unix " + std::to_string(left_at) +
                                      "; pass --rejoin to join again (the issuer must still authorize it)");
  // The issuer's mesh key changed since: recovery is refused.
  auto replaced = std::make_shared<IssuerState>();
  replaced->keypair = std::make_shared<EntityKeypair>(issuer.clone());
  // The only field that differs from SetUp: 0x78 in place of 0x77. The temporary array lives until
  // the end of the statement, so the span is valid while it is read.
  replaced->psk = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x78)));
  replaced->contact_key = enroller->node()->noise_public_key();
  replaced->contact_node_id = enroller->node()->node_id();
  // Swaps the state inside the running service, so its port and responder key stay the same and
  // the token still reaches it.
  redeemer.issuer->replace_state(replaced);
  const Status<CliError> refused = join(token_of(invite), true, /*rejoin=*/true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().message.rfind("the issuer refused this join: ", 0), 0u) << refused.error().message;
  auto after = DeviceJoinState::open(store(), now);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->left_at().has_value());
  // The bundle of the first join is gone too: after a refused rejoin the store is pending and does
  // not fall back to the earlier membership.
  EXPECT_FALSE(after->bundle().has_value());
}

// A token naming another responder key: the responder closes on every try,
// and at the timeout (on the join's clock) the join exits 6 naming both
// causes of a close.
TEST_F(JoinCommandTest, WrongResponderKeyExitsSixNamingBothCauses) {
  const noise::PublicKey other =
      noise::keypair_from_secret(SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x45))))
          .public_key;
  // The default address and expiry, recorded in the ledger; the responder key is the only thing
  // wrong with this token.
  const InviteRecord invite = mint(ApprovalMode::Preauthorized, std::nullopt, 0, true, other);
  // The wall time is set to `now`, which places the token inside its validity period. The clock is
  // used by the joining thread and has to outlive it.
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(now)}};
  JoinContext ctx = context();
  ctx.clock = &clock;
  JoinArgs a;
  a.token = token_of(invite);
  a.state_dir = state_dir;
  a.yes = true;
  std::atomic<bool> done{false};
  Status<CliError> r;
  // The command blocks until the clock moves, so it needs its own thread while this one advances
  // the time. `r` is not atomic: it is written before `done` is set and read only after join().
  std::thread joining([&] {
    r = join_command(a, ctx);
    done = true;
  });
  for (int pauses = 0; !done; ++pauses) {
    // Time moves only once two waits are registered on the clock, so no step is spent before the
    // command is waiting. The command may also finish in the meantime, which is checked again
    // before advancing.
    ASSERT_TRUE(testing::eventually([&] { return done || clock.sleepers() >= 2; }));
    if (done) break;
    clock.advance(kEnrollmentRetryLongest);
    // Bounds the loop: twenty steps are accepted, and a command still waiting after one more fails
    // the test.
    ASSERT_LT(pauses, 20);
  }
  joining.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 6);
  EXPECT_EQ(r.error().message,
            "could not complete enrollment via " + enroller->node()->local_addr().to_string() +
                ": enrollment responder closed the connection before answering: it may be busy, "
                "or the token's responder key does not match it");
}

// A responder that cannot be reached: exit 6 naming the enrollment address.
TEST_F(JoinCommandTest, UnreachableResponderExitsSix) {
  // The test counts on nothing listening at this loopback port. The live service is running, but
  // the token does not lead to it.
  const std::string endpoint = "127.0.0.1:1";
  const InviteRecord invite = mint(ApprovalMode::Preauthorized, endpoint);
  const Status<CliError> r = join(token_of(invite));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 6);
  // Only the start is compared, because the system's own error text follows.
  EXPECT_EQ(r.error().message.rfind("could not complete enrollment via " + endpoint +
                                        ": enrollment connection failed: ",
                                    0),
            0u)
      << r.error().message;
  // The join store was made and stays pending.
  auto state = DeviceJoinState::open(store(), now);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->bundle().has_value());
}

}  // namespace join_command_test
}  // namespace zev

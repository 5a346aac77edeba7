// The `org` subcommands that go through a node: `zev-edev` as a process
// against a node process with scripted replies and a request log, and the
// leave wait in-process on a manual clock.
#include "cli/commands/org_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/argv_support.h"
#include "cli/artifact_publish.h"
#include "cli/cli_args.h"
#include "cli/commands/org.h"
#include "cli/authority_parsers.h"
#include "cli/authority_status.h"
#include "cli/command_process.h"
#include "cli/org_key_file.h"
#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "cli/timeout_rules.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_token.h"
#include "core/org/org_floor_exchange.h"
#include "core/org/org_floors.h"
#include "platform/hex.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 reports moved strings as read or written past their ends once the
// argument helpers are inlined; there is no such access.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zev {
namespace {

using testing::read_text;
using testing::TempDir;
using nlohmann::json;

// Runs the `org` subcommands and checks the exit code, both output streams and the exact requests
// that reached a node. In most tests node() starts a process that answers each op from a scripted
// list, and requests() reads back what that process logged; the node lives as long as its handle.
// Where time decides the result, org_join and org_leave are called in-process with a manual clock.
// The remove tests add a second identity, the verifier, whose signed answers the scripted node
// produces and can spoil. The incarnation below is what the leave replies must repeat to be
// believed.
constexpr const char* kNodeIncarnation = "0123456789abcdef0123456789abcdef";

// Keeps output in memory and reports success for each write, so the in-process calls have
// somewhere to print.
class TextSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

class OrgControl : public test::ScriptedNodeTest {
 protected:
  std::string key_;
  std::string org_;

  void SetUp() override {
    key_ = home_ / "org.toml";
    // The key is made by the command itself, so the file has its real format. org_ is the matching
    // id in hex, which the tests compare as text with requests and reports.
    org_ = run_json({"org", "keygen", "--out", key_})["org_id_hex"];
  }
  OrgKeypair key() { return load_org_key_file(key_, false).value(); }
};

// ---- approve ----------------------------------------------------------------

TEST_F(OrgControl, ApproveSignsForTheClaimingDeviceAndHandsOverTheAudience) {
  const std::string audience = home_ / "audience.key";
  run_json({"org", "audience-keygen", "--org-key", key_, "--out", audience});
  const std::string subject(64, 'a');
  const json approved = {{"offer_id", "o1"}, {"state", "approved"}};
  // Each round starts its own node, and the request count below is per round, so the log starts
  // afresh with it.
  for (const bool with_audience : {true, false}) {
    SCOPED_TRACE(with_audience);
    auto n = node({{"invite_org_pending", {{{"subject", subject}, {"org", org_}}}},
                   {"invite_org_approve", {approved}}});
    // The subject is typed with `0X` and capitals while the claim holds plain lower-case hex. The
    // two must still match, and the approval must carry the lower-case form.
    std::vector<std::string> args{"org", "approve", "o1", "--subject", "0X" + std::string(64, 'A'), "--org-key",
                                  key_, "--generation", "3", "--state-dir", state_.path()};
    if (with_audience) args.insert(args.end(), {"--audience", audience});
    EXPECT_EQ(run_json(args), approved);
    const std::vector<json> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // The pending claim is fetched first, because it names the device and the org that the
    // certificate must be signed for. Only then is the approval sent.
    EXPECT_EQ(sent[0], (json{{"op", "invite_org_pending"}, {"offer_id", "o1"}}));
    EXPECT_EQ(sent[1]["op"], "invite_org_approve");
    EXPECT_EQ(sent[1]["offer_id"], "o1");
    EXPECT_EQ(sent[1]["subject"], subject);
    const std::string cert_hex = sent[1]["cert"];
    // 312 hex digits are a certificate of 156 bytes.
    EXPECT_EQ(cert_hex.size(), 312u);
    auto cert = OrgMembershipCert::decode(hex_decode(cert_hex).value());
    ASSERT_TRUE(cert.ok()) << cert.error();
    EXPECT_EQ(hex_encode(cert->member_entity_id), subject);
    EXPECT_EQ(cert->generation, 3u);
    // No `--ttl-secs` is given, so this is the default lifetime: 365 days of 86,400 seconds.
    EXPECT_EQ(cert->not_after - cert->not_before, 31'536'000u);
    if (with_audience) {
      const std::string file = read_text(audience);
      // The audience travels as the hex of the whole file, byte for byte: 97 bytes become 194
      // digits.
      EXPECT_EQ(sent[1]["audience"], hex_encode(as_bytes(file)));
      EXPECT_EQ(sent[1]["audience"].get<std::string>().size(), 194u);
    } else {
      // Without `--audience` the key is sent with an explicit null. It must be present here, since
      // operator[] on a const json has that as a precondition.
      EXPECT_TRUE(sent[1]["audience"].is_null());
    }
  }
}

TEST_F(OrgControl, ApproveRefusals) {
  const std::string subject(64, 'a');
  const std::string other(64, 'b');
  const std::string other_key = home_ / "other.toml";
  const std::string other_org = run_json({"org", "keygen", "--out", other_key})["org_id_hex"];
  const std::string foreign_audience = home_ / "foreign.key";
  run_json({"org", "audience-keygen", "--org-key", other_key, "--out", foreign_audience});
  // `sent` is 1 in each row: the claim was fetched, and the refusal came before any approval went
  // out.
  struct Case {
    const char* name;
    json pending;
    std::vector<std::string> extra;
    int code;
    std::string error;
    size_t sent;
  };
  // A claim without a subject is read as empty text, hence "got 0" bytes. An empty `error` means
  // that only the fixed prefix of the message is checked, as for the zero lifetime.
  const Case cases[] = {
      {"claim from another device", {{"subject", other}, {"org", org_}}, {}, 2,
       "the pending claim is from " + other + ", not the --subject you named", 1},
      {"claim without a subject", {{"org", org_}}, {}, 2, "issuer must be 32 bytes (64 hex chars), got 0", 1},
      {"key of another org", {{"subject", subject}, {"org", other_org}}, {}, 2,
       "--org-key is the root of org " + org_ + ", but the invite offers org " + other_org, 1},
      {"audience of another org", {{"subject", subject}, {"org", org_}}, {"--audience", foreign_audience}, 2,
       foreign_audience + " is the audience of another org", 1},
      {"certificate refused", {{"subject", subject}, {"org", org_}}, {"--ttl-secs", "0"}, 2, "", 1},
      {"node refuses", {{"error", "no pending claim for offer o1"}}, {}, 1, "no pending claim for offer o1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The approval is scripted to succeed, so a check that let a bad claim through would show up
    // as exit code 0 and a second request.
    auto n = node({{"invite_org_pending", {c.pending}}, {"invite_org_approve", {{{"state", "approved"}}}}});
    std::vector<std::string> args{"org", "approve", "o1", "--subject", subject, "--org-key", key_,
                                  "--state-dir", state_.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.code);
    if (c.error.empty()) {
      EXPECT_TRUE(r.err.starts_with("zev-edev: membership certificate: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests().size(), c.sent);
  }
  // No node runs any more, and an unreachable node gives exit code 6, as the next call shows. Exit
  // code 2 therefore means that the subject was rejected before any contact; "abc" has three
  // digits, which is odd.
  auto malformed = run({"org", "approve", "o1", "--subject", "abc", "--org-key", key_, "--state-dir", state_.path()});
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_EQ(malformed.err, "zev-edev: issuer: invalid hex: Odd number of digits\n");
  auto down = run({"org", "approve", "o1", "--subject", subject, "--org-key", key_, "--state-dir", state_.path()});
  EXPECT_EQ(down.exit_code, 6);
  EXPECT_TRUE(down.err.ends_with("; is `zev-edev up --enroll` running?\n")) << down.err;
}

// ---- invite -----------------------------------------------------------------

TEST_F(OrgControl, InviteAsksForAnApprovalGatedStandaloneOrgLink) {
  const json reply = {{"offer_id", "o9"}, {"token", "zt1-link"}};
  auto n = node({{"invite_create", {reply}}});
  // `90m` must arrive as 90 * 60 = 5400 seconds and the org without its `0x`. The node's reply is
  // printed unchanged.
  EXPECT_EQ(run_json({"org", "invite", "0x" + org_, "--ttl", "90m", "--for", std::string(64, 'c'), "--state-dir",
                  state_.path()}),
            reply);
  const std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // `require_approval` and `standalone` have no counterpart on the command line above; the command
  // adds them itself. The whole object is compared, so an extra field fails too.
  EXPECT_EQ(sent[0], (json{{"op", "invite_create"},
                           {"require_approval", true},
                           {"standalone", true},
                           {"org", org_},
                           {"ttl_secs", 5400},
                           {"subject", std::string(64, 'c')}}));
}

// ---- join -------------------------------------------------------------------

// A link offering membership of `org` that expires at `expires_at`; with
// `mesh`, a mesh invite that also carries the org.
std::string org_link(const std::string& org, uint64_t expires_at, const EntityKeypair& issuer, bool mesh = false) {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.direct_endpoint = "192.0.2.7:4100";
  t.responder_key.fill(0x7e);
  // Lies below each expiry the tests pass (2000, 5000 and 4'000'000'000), so every link has a
  // valid period.
  t.issued_at = 1000;
  t.expires_at = expires_at;
  t.approval = ApprovalMode::RequireApproval;
  t.org_offer = EntityId(hex_decode_array<32>(org).value());
  // This is what `org join` decides on: Org alone is a standalone link, while Zori beside it makes
  // a mesh invite, which the command turns away.
  t.relations = mesh ? RelationSet{InviteRelation::Zori, InviteRelation::Org} : RelationSet{InviteRelation::Org};
  return std::string(InviteToken::encode(InviteRecord::mint(t, issuer).value()).text());
}

TEST_F(OrgControl, JoinRedeemsAStandaloneOrgLinkThroughTheNode) {
  const EntityKeypair issuer = EntityKeypair::generate();
  // The child process reads the real clock, so the expiry is set far in the future.
  const std::string link = org_link(org_, 4'000'000'000, issuer);
  const std::string notice = "Joining org " + org_ + " under issuer " + root_fingerprint(issuer.entity_id()) +
                             "\n  membership only (no dispatcher or capability right); the operator approves it "
                             "with the org root\n";
  const json pending = {{"device", "d"}, {"next", "wait"}, {"org", org_}, {"state", "pending_approval"}};
  auto n = node({{"org_join", {pending}}});

  auto given = run({"org", "join", link, "--yes", "--state-dir", state_.path(), "--output", "json"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  // The notice goes to stderr even with `--yes`, which keeps stdout parseable as JSON.
  EXPECT_EQ(given.err, notice);
  EXPECT_EQ(json::parse(given.out), pending);
  // With `-` the link comes from stdin, here with blanks before it and a newline after it. The
  // request log below must show the bare link, so the surrounding white space is trimmed.
  auto piped = test::run_process({ZEV_EDEV_BINARY, "org", "join", "-", "--yes", "--state-dir", state_.path(),
                                  "--output", "json"},
                                 "  " + link + "\n", env_);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(requests(), (std::vector<json>{{{"op", "org_join"}, {"token", link}}, {{"op", "org_join"}, {"token", link}}}));

  // Not a terminal and no --yes: the notice, then the refusal.
  auto unasked = run({"org", "join", link, "--state-dir", state_.path()});
  EXPECT_EQ(unasked.exit_code, 8);
  EXPECT_EQ(unasked.err, notice + "zev-edev: stdin is not a TTY; pass --yes to skip the interactive confirm prompt\n");
  // Still the two requests from before: the refused run sent nothing.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(OrgControl, JoinRefusesBeforeAskingAnyone) {
  const EntityKeypair issuer = EntityKeypair::generate();
  struct Case {
    const char* name;
    std::string token;
    int code;
    std::string error;
  };
  // No row passes `--yes`, and the prompt refusal would give exit code 8. Exit code 2 with this
  // text alone on stderr shows that the link is judged before the notice and the prompt.
  const Case cases[] = {
      {"stdin without --yes", "-", 2, "reading the link from stdin needs --yes (stdin cannot also answer the prompt)"},
      {"not a link", "garbage", 2, "not a valid link: " + InviteToken::decode("garbage").error().message()},
      {"a mesh invite", org_link(org_, 4'000'000'000, issuer, true), 2,
       "not a standalone org link (a mesh invite is redeemed with `zev-edev join`)"},
      {"expired", org_link(org_, 2000, issuer), 2, "this link has expired; ask for a new one"},
  };
  // A willing node is running, so the empty request log proves that the refusals were local and
  // not caused by an unreachable node.
  auto n = node({{"org_join", {{{"state", "pending_approval"}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"org", "join", c.token, "--state-dir", state_.path()});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
  }
  EXPECT_TRUE(requests().empty());
  // Stops the node. The link is now valid and confirmed, so the only thing left to fail is the
  // connection, with exit code 6.
  n.reset();
  auto down = run({"org", "join", org_link(org_, 4'000'000'000, issuer), "--yes", "--state-dir", state_.path()});
  EXPECT_EQ(down.exit_code, 6);
  EXPECT_TRUE(down.err.ends_with("); `org join` runs through a running `zev-edev up`\n")) << down.err;
}

// A link whose expiry is the current second has expired; one second
// earlier it is still good (and goes on to the prompt).
TEST_F(OrgControl, JoinExpiryIsTakenOnTheInjectedClock) {
  const std::string link = org_link(org_, 5000, EntityKeypair::generate());
  ManualClock clock;
  TextSink sink;
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &sink, nullptr, &clock, {}};
  // Standard input claims not to be a terminal. A link that passes the expiry check therefore
  // stops at the prompt with code 8, which shows how far the command got.
  const OrgJoinInput no_terminal{{}, [] { return false; }};
  // The clock equals the expiry, so the boundary belongs to the expired side; 4999 below is the
  // last second at which the link is good.
  clock.set_wall(WallTime(std::chrono::seconds(5000)));
  EXPECT_EQ(org_join(OrgJoinArgs{link, state_.path(), false}, ctx, no_terminal).error(),
            cli_error("this link has expired; ask for a new one", kExitUsage));
  clock.set_wall(WallTime(std::chrono::seconds(4999)));
  EXPECT_EQ(org_join(OrgJoinArgs{link, state_.path(), false}, ctx, no_terminal).error(),
            cli_error("stdin is not a TTY; pass --yes to skip the interactive confirm prompt", 8));
}

// ---- leave ------------------------------------------------------------------

TEST_F(OrgControl, LeaveWithoutANodeRecordsTheDepartureOnce) {
  auto refused = run({"org", "leave", "--state-dir", state_.path()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "zev-edev: this device is not an org member; nothing to leave\n");

  const EntityKeypair device = EntityKeypair::generate();
  auto cert = OrgMembershipCert::issue(key(), device.entity_id(), 0, 3600).value();
  // Puts the membership on disk directly, without a join through a node. The run before this line
  // had to fail because nothing had been adopted.
  ASSERT_TRUE(adopt_org_authority(state_.path(), cert, nullptr, device.entity_id()).ok());
  const json first = run_json({"org", "leave", "--state-dir", state_.path()});
  EXPECT_EQ(first["newly_left"], true);
  EXPECT_EQ(first["org"], org_);
  EXPECT_EQ(first["runtime"], "not running");
  EXPECT_TRUE(first["incarnation"].is_null());
  EXPECT_TRUE(first["left_at"].is_number_unsigned());
  EXPECT_EQ(first["state"], "left");
  const json again = run_json({"org", "leave", "--state-dir", state_.path()});
  // Leaving twice succeeds, but the first departure stands: the second run keeps the stored time
  // instead of writing a new one.
  EXPECT_EQ(again["newly_left"], false);
  EXPECT_EQ(again["left_at"], first["left_at"]);
  // The report's keys come out in byte order.
  auto text = run({"org", "leave", "--state-dir", state_.path(), "--output", "ndjson"});
  // Checked on the raw text because parsing would lose the order of the keys. The prefix stops at
  // `left_at`, whose value changes from run to run.
  EXPECT_TRUE(text.out.starts_with("{\"authority\":\"not notified: the org still accepts this device's certificate "
                                   "until the operator runs `org remove`\",\"incarnation\":null,\"left_at\":"))
      << text.out;
}

TEST_F(OrgControl, LeaveThroughARunningNode) {
  // The org is "o", not the real org_, so the report below shows that the value is taken from the
  // node's reply.
  const json left = {{"left", true}, {"incarnation", kNodeIncarnation}, {"org", "o"}, {"newly_left", true},
                     {"left_at", 1700000000}};
  struct Case {
    const char* name;
    json reply;
    std::vector<std::string> extra;
    int code;
    std::string error;
    std::string runtime;
  };
  json stopping = left;
  stopping["stopping"] = true;
  json stops = stopping;
  // With `$release` the lock goes away and the command reports "stopped". The plain `stopping`
  // reply leaves the lock held, so the wait has to run out.
  stops["$release"] = true;
  json mismatch = left;
  mismatch["incarnation"] = "ffffffffffffffffffffffffffffffff";
  json not_left = left;
  not_left["left"] = false;
  json negative = left;
  // A time that is not an unsigned number does not undo a confirmed departure: the report carries
  // null in its place.
  negative["left_at"] = -1;
  // A departure counts only if the reply says `left` and names the recorded incarnation; either
  // one alone is refused with the same message. The timeout row waits `0s`, which the message
  // prints as "0ns".
  const Case cases[] = {
      {"running on without the org", left, {}, 0, "", "unchanged (already running without the org)"},
      {"stops", stops, {}, 0, "", "stopped"},
      {"another incarnation", mismatch, {}, 1, "the node did not confirm the departure for the recorded incarnation",
       ""},
      {"not left", not_left, {}, 1, "the node did not confirm the departure for the recorded incarnation", ""},
      {"node refuses", {{"error", "not an org member"}}, {}, 1, "not an org member", ""},
      {"still holding the lock", stopping, {"--wait", "0s"}, 7,
       "the departure is recorded, but node incarnation " + std::string(kNodeIncarnation) +
           " still holds its lifetime lock after 0ns; runtime stop unconfirmed",
       ""},
      {"negative departure time", negative, {}, 0, "", "unchanged (already running without the org)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = node({{"org_leave", {c.reply}}});
    std::vector<std::string> args{"org", "leave", "--state-dir", state_.path(), "--output", "json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // The request is the bare op, and it is sent once even when the command then refuses the reply
    // or times out.
    EXPECT_EQ(requests(), (std::vector<json>{json{{"op", "org_leave"}}}));
    if (c.code != 0) {
      EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
      EXPECT_EQ(r.out, "");
      continue;
    }
    const json report = json::parse(r.out);
    EXPECT_EQ(report["runtime"], c.runtime);
    EXPECT_EQ(report["incarnation"], kNodeIncarnation);
    EXPECT_EQ(report["org"], "o");
    EXPECT_EQ(report["newly_left"], true);
    EXPECT_EQ(report["left_at"], c.reply["left_at"] == -1 ? json() : json(1700000000));
  }

  // This child holds the lifetime lock but has no working control endpoint. The command must not
  // treat that as "no node" and record the departure offline: it gives exit code 6 and changes
  // nothing.
  auto unreachable = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{ZEV_CLI_CHILD, "node", state_ / "node", "unreachable"}, env_);
  // The lock has to be held before the command looks, otherwise it could take the path for a
  // stopped node.
  ASSERT_TRUE(unreachable->wait_for_line("ready"));
  auto r = run({"org", "leave", "--state-dir", state_.path()});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_TRUE(r.err.starts_with("zev-edev: the node holds its lifetime lock but its control endpoint failed ("))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("); nothing was changed\n")) << r.err;
}

// The wait for the lock runs on the injected clock: 15 s of probes 50 ms
// apart, then the timeout, without real time passing.
TEST_F(OrgControl, LeaveWaitsForTheLockOnTheInjectedClock) {
  // No `$release` here, so the lock stays held through the whole wait.
  json stopping = {{"left", true}, {"incarnation", kNodeIncarnation}, {"stopping", true}};
  auto n = node({{"org_leave", {stopping}}});
  ManualClock clock;
  int pauses = 0;
  TextSink sink;
  // The pause callback is what moves time. Without the advance, the manual clock would stand still
  // and the deadline would never come.
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &sink, nullptr, &clock,
                              [&](Duration d) {
                                ++pauses;
                                clock.advance(d);
                              }};
  auto r = org_leave(OrgLeaveArgs{state_.path(), WideDuration::from_secs(15)}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("the departure is recorded, but node incarnation " + std::string(kNodeIncarnation) +
                                     " still holds its lifetime lock after 15s; runtime stop unconfirmed",
                                 kExitTimeout));
  // 15 s divided by 50 ms is 300 pauses. A different probe interval or an extra pause at the
  // deadline changes this number.
  EXPECT_EQ(pauses, 300);
}

// ---- remove -----------------------------------------------------------------

class OrgRemove : public OrgControl {
 protected:
  // A verifier node whose authority directory holds a real adopted membership.
  const EntityKeypair verifier_ = EntityKeypair::generate();
  std::string verifier_hex_;
  std::string seed_hex_;
  // Kept apart from state_, which belongs to the operator's node; the two must not share an
  // authority directory.
  TempDir verifier_state_;
  const std::string member_ = std::string(64, '7');

  void SetUp() override {
    // Must run first: key() below reads the file that the base set-up creates.
    OrgControl::SetUp();
    verifier_hex_ = render_hex32(verifier_.entity_id().span());
    // The secret goes to the scripted node, which needs it to sign attestations as the verifier.
    seed_hex_ = hex_encode(verifier_.secret_bytes().span());
    auto cert = OrgMembershipCert::issue(key(), verifier_.entity_id(), 0, 3600).value();
    ASSERT_TRUE(adopt_org_authority(verifier_state_.path(), cert, nullptr, verifier_.entity_id()).ok());
  }
  // Builds an instruction for the scripted node, not a finished reply, because the attestation has
  // to answer a request that does not exist yet. `tamper` selects the one thing to spoil. With
  // `member` false no authority directory is named, and the row expects `not_member`.
  json attest(const std::string& tamper, bool member = true) {
    return {{"$attest",
             {{"seed", seed_hex_}, {"state_dir", member ? verifier_state_.path() : ""}, {"tamper", tamper}}}};
  }
  // Names the same verifier as `self` does, but with an explicit address and Noise key, so both
  // forms must give the same `verifier` in the report.
  std::string remote() const { return verifier_hex_ + "@127.0.0.1:9#" + std::string(64, 'e'); }
};

TEST_F(OrgRemove, ReportsEachVerifierFromItsVerifiedAttestation) {
  struct Row {
    const char* name;
    json reply;
    json entry;  // less "verifier"
  };
  // Each way of spoiling an attestation must be told apart by its detail. Among the plain replies,
  // `refused` wins over a `no_answer` beside it, a lone `error` counts as no answer, and an empty
  // object gives a null detail.
  const Row rows[] = {
      {"applied", attest(""), {{"floor", 5}, {"state", "applied"}}},
      {"applied below the floor", attest("lower"), {{"floor", 4}, {"state", "applied"}}},
      {"not a member", attest("", false), {{"floor", nullptr}, {"state", "not_member"}}},
      {"another signer", attest("other_signer"),
       {{"detail", "attested by a different node than the one asked"}, {"state", "bad_attestation"}}},
      {"another request", attest("other_request"),
       {{"detail", "attestation is for a different request"}, {"state", "bad_attestation"}}},
      {"another org", attest("other_org"),
       {{"detail", "attestation names a different org"}, {"state", "bad_attestation"}}},
      {"a flipped byte", attest("flip"),
       {{"detail", "attestation signature does not verify"}, {"state", "bad_attestation"}}},
      {"odd hex", attest("odd"), {{"detail", "Odd number of digits"}, {"state", "bad_attestation"}}},
      {"a byte short", attest("cut"), {{"detail", "malformed org floor attestation"}, {"state", "bad_attestation"}}},
      // 1,025 entries do not fit one control message: the node's channel
      // answers with an error instead.
      {"1,025 entries", attest("many"),
       {{"detail", "the control reply is 74156 bytes; one control message holds at most 16352"},
        {"state", "no_answer"}}},
      {"refused", {{"refused", "busy"}, {"no_answer", "x"}}, {{"detail", "busy"}, {"state", "refused"}}},
      {"no answer", {{"no_answer", "timed out"}}, {{"detail", "timed out"}, {"state", "no_answer"}}},
      {"error only", {{"error", "unreachable peer"}}, {{"detail", "unreachable peer"}, {"state", "no_answer"}}},
      {"nothing", json::object(), {{"detail", nullptr}, {"state", "no_answer"}}},
  };
  json forwards = json::array();
  // The replies are handed out in the order of the requests, so verifier i receives row i. The
  // comparison of results further down depends on this.
  for (const Row& row : rows) forwards.push_back(row.reply);
  // The single status entry answers each of the seven `self` lookups.
  auto n = node({{"status", {{{"node", {{"entity_id", verifier_hex_}}}}}}, {"org_floor_forward", forwards}});

  std::vector<std::string> args{"org", "remove", "0X" + std::string(64, '7'), "--org-key", key_,
                                "--minimum-generation", "5", "--state-dir", state_.path()};
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Even rows use `self` and odd rows the full address, so both forms go through the same checks
    // in one run.
    args.insert(args.end(), {"--verifier", i % 2 == 0 ? "self" : remote()});
  }
  const json result = run_json(args);
  EXPECT_EQ(result["org"], org_);
  EXPECT_EQ(result["member"], member_);
  EXPECT_EQ(result["minimum_generation"], 5);
  // Two rows have the state `applied`, but only one counts. The `lower` row attests floor 4, below
  // the requested 5, so it stays pending with the other twelve and the removal is not complete.
  EXPECT_EQ(result["applied"], 1);
  EXPECT_EQ(result["pending"], std::size(rows) - 1);
  EXPECT_EQ(result["complete"], false);
  EXPECT_EQ(result["scope"],
            "membership only: the member's transport (the mesh PSK) and any independently granted access are "
            "unaffected; nodes not named here were not asked");
  ASSERT_EQ(result["verifiers"].size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    json want = rows[i].entry;
    want["verifier"] = verifier_hex_;
    EXPECT_EQ(result["verifiers"][i], want);
  }

  // What went to the operator's node: one status per "self", then one
  // request per verifier, each fresh, addressed to it and carrying the
  // signed one-entry floor.
  const std::vector<json> sent = requests();
  std::set<std::string> nonces;
  size_t forward = 0;
  for (const json& s : sent) {
    if (s["op"] == "status") continue;
    SCOPED_TRACE(forward);
    ASSERT_EQ(s["op"], "org_floor_forward");
    // No `--wait` was given, so this is the default of 10 seconds.
    EXPECT_EQ(s["wait_ms"], 10000);
    const bool self = forward % 2 == 0;
    // A `self` request carries no address or key, since the operator's node is the verifier; the
    // other form must pass both on.
    EXPECT_EQ(s.contains("addr"), !self);
    if (!self) {
      EXPECT_EQ(s["addr"], "127.0.0.1:9");
      EXPECT_EQ(s["noise_pubkey"], std::string(64, 'e'));
    }
    auto request = OrgFloorRequest::decode(hex_decode(s["request"].get<std::string>()).value());
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->target, verifier_.entity_id());
    // A repeated nonce would shrink the set, so its final size shows that all 14 requests were
    // fresh. Without that, one attestation could serve for several requests.
    nonces.insert(hex_encode(request->nonce));
    auto bundle = OrgFloors::decode(request->bundle);
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(render_hex32(bundle->org), org_);
    ASSERT_EQ(bundle->floors.size(), 1u);
    EXPECT_EQ(render_hex32(bundle->floors[0].member.span()), member_);
    EXPECT_EQ(bundle->floors[0].generation, 5u);
    ++forward;
  }
  EXPECT_EQ(forward, std::size(rows));
  EXPECT_EQ(nonces.size(), std::size(rows));
  // 14 forwards plus one status for each `self`: (14 + 1) / 2 = 7, which makes 21.
  EXPECT_EQ(sent.size(), std::size(rows) + (std::size(rows) + 1) / 2);
}

// The request `org remove` sent, as bytes: `b3sum --derive-key` over them
// gives the digest the verifier attested (it reported applied).
TEST_F(OrgRemove, TheSentRequestDigestIsBlake3DeriveKeyOfItsBytes) {
  auto n = node({{"status", {{{"node", {{"entity_id", verifier_hex_}}}}}}, {"org_floor_forward", {attest("")}}});
  const json result = run_json({"org", "remove", member_, "--org-key", key_, "--minimum-generation", "5",
                                "--state-dir", state_.path(), "--verifier", "self"});
  EXPECT_EQ(result["verifiers"][0]["state"], "applied");
  const std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // The first request is the status lookup for `self`, so the floor request is the second.
  const Bytes wire = hex_decode(sent[1]["request"].get<std::string>()).value();
  // The context string must be the one that digest() uses, byte for byte. The input is built from
  // a range, which keeps zero bytes, and `--no-names` leaves only the hex and a newline. The test
  // needs the `b3sum` program.
  auto digest = test::run_process({"b3sum", "--derive-key", "zev-edev org floor request v1", "--no-names"},
                                  std::string(wire.begin(), wire.end()));
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  EXPECT_EQ(digest.out, hex_encode(OrgFloorRequest::decode(wire).value().digest()) + "\n");
}

TEST_F(OrgRemove, WithTheOperatorNodeDownEveryVerifierIsUnanswered) {
  // Both verifiers carry their own address, so no status lookup is needed and the command still
  // reports each one instead of failing. The same verifier named twice keeps two entries.
  auto r = run_json({"org", "remove", member_, "--org-key", key_, "--minimum-generation", "2", "--verifier", remote(),
                 "--verifier", remote(), "--state-dir", state_.path()});
  const std::string detail = "operator node: " + ControlError{ControlError::Kind::NoControlFile}.message();
  EXPECT_EQ(r["verifiers"], (json{{{"detail", detail}, {"state", "no_answer"}, {"verifier", verifier_hex_}},
                                  {{"detail", detail}, {"state", "no_answer"}, {"verifier", verifier_hex_}}}));
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["pending"], 2);
}

TEST_F(OrgRemove, RefusalsAndTheDryRun) {
  const std::string missing = home_ / "absent.toml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  // No node runs in this test. `self` with valid arguments therefore ends with code 6, while floor
  // 0 with `self` ends with 2, so the floor is checked before the node is asked. The wait is 2^64
  // - 1 seconds, to which the 5 s margin cannot be added.
  const Case cases[] = {
      {"floor 0", {member_, "--org-key", key_, "--minimum-generation", "0", "--verifier", "self"}, 2,
       "--minimum-generation 0 revokes nothing (a floor n revokes certificates below n)"},
      {"floor 0 in a dry run",
       {member_, "--org-key", key_, "--minimum-generation", "0", "--verifier", "self", "--dry-run"}, 2,
       "--minimum-generation 0 revokes nothing (a floor n revokes certificates below n)"},
      {"malformed member", {"77", "--org-key", key_, "--minimum-generation", "1", "--verifier", "self"}, 2,
       "issuer must be 32 bytes (64 hex chars), got 1"},
      {"self with the node down", {member_, "--org-key", key_, "--minimum-generation", "1", "--verifier", "self"}, 6,
       "operator node: " + ControlError{ControlError::Kind::NoControlFile}.message()},
      {"malformed verifier", {member_, "--org-key", key_, "--minimum-generation", "1", "--verifier", "nonsense"}, 2,
       "--verifier `nonsense`: expected ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX"},
      {"wait overflows", {member_, "--org-key", key_, "--minimum-generation", "1", "--verifier", remote(), "--wait",
                          "18446744073709551615s"},
       2, "--wait 18446744073709551615s is too long: with its 5s margin it overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"org", "remove"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--state-dir", state_.path()});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }

  // A dry run reads nothing: a missing key and a malformed verifier pass.
  const json dry = run_json({"org", "remove", "0x" + member_, "--org-key", missing, "--minimum-generation", "9",
                         "--verifier", "nonsense", "--verifier", "self", "--dry-run", "--state-dir", state_.path()});
  // The verifiers are echoed as typed and in the given order, because a dry run does not resolve
  // them. The member is still parsed: its `0x` is gone.
  EXPECT_EQ(dry, (json{{"dry_run", true},
                       {"effect", "none: nothing was signed or sent"},
                       {"member", member_},
                       {"minimum_generation", 9},
                       {"verifiers", {"nonsense", "self"}}}));
}

// ---- grammar ----------------------------------------------------------------

TEST_F(OrgControl, Grammar) {
  auto bare = run({"org"});
  EXPECT_EQ(bare.exit_code, 2);
  for (const char* sub : {"invite", "approve", "join", "leave", "remove"}) {
    EXPECT_NE(bare.err.find(sub), std::string::npos) << sub;
  }
  // At least one `--verifier` is required.
  auto no_verifier = run({"org", "remove", std::string(64, '1'), "--org-key", key_, "--minimum-generation", "1"});
  EXPECT_EQ(no_verifier.exit_code, 2);
  // The global `--timeout` is refused rather than ignored; `org leave` has its own `--wait`.
  auto timed = run({"--timeout", "5s", "org", "leave", "--state-dir", state_.path()});
  EXPECT_EQ(timed.exit_code, 2);
  EXPECT_EQ(timed.err, "zev-edev: " + std::string(kTimeoutUnsupported) + "\n");
  // 4294967296 is 2^32, one more than a 32-bit generation can hold. It must be refused and not
  // wrap round to 0.
  auto wide = run({"org", "approve", "o", "--subject", std::string(64, '1'), "--org-key", key_, "--generation",
                   "4294967296", "--state-dir", state_.path()});
  EXPECT_EQ(wide.exit_code, 2);
  EXPECT_EQ(run({"org", "leave", "--wait", "soon", "--state-dir", state_.path()}).exit_code, 2);
}

// ---- members ----------------------------------------------------------------

TEST(OrgControlTree, MembersReadBack) {
  auto members = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"org", "members"});
    auto cli = test::parse_cli_words(words);
    EXPECT_TRUE(cli.ok()) << cli.error();
    // After a failed parse there is no value to read, so a default is returned; the expectation
    // above has already recorded the failure.
    return cli.ok() ? std::get<OrgMembersArgs>(std::get<OrgCommand>(cli->command)) : OrgMembersArgs();
  };
  // With only the org given, the wait is 10 seconds and there are no verifiers, no key and no
  // state directory.
  EXPECT_EQ(members({"ORG"}), (OrgMembersArgs{"ORG", std::nullopt, {}, std::nullopt, WideDuration::from_secs(10),
                                              false}));
  // The verifiers keep the order "b", "a" and are not sorted. `1500ms` becomes 1 second and
  // 500'000'000 nanoseconds.
  EXPECT_EQ(members({"ORG", "--verifier", "b", "--org-key", "k", "--verifier", "a", "--wait", "1500ms",
                     "--state-dir", "d", "--insecure-permissions"}),
            (OrgMembersArgs{"ORG", "d", {"b", "a"}, "k", WideDuration{1, 500'000'000}, true}));
  EXPECT_EQ(members({"ORG", "--org-key", "k"}).org_key, "k");
  // `--verifier` needs `--org-key` beside it, while the line above shows that the key alone is
  // accepted. A second `--org-key` is an error, not a replacement of the first.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"org", "members"},
           {"org", "members", "ORG", "--verifier", "self"},
           {"org", "members", "ORG", "--wait", "soon"},
           {"org", "members", "ORG", "--org-key", "a", "--org-key", "b"},
           {"org", "members", "ORG", "extra"},
       }) {
    EXPECT_FALSE(test::parse_cli_words(refused).ok()) << refused.back();
  }
}

}  // namespace
}  // namespace zev

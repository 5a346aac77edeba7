/*
 * Tests how a command sends a request to a running node over the control channel and takes its
 * answer. The first tests cover the reading of a reply and the case of no node; then a node served
 * in this process makes a real invite; last, commands run as processes against a scripted node.
 * The two slow cases hold the answer back for a second longer than kControlRequestLimit, to show
 * that this limit is for reaching the node and not for the work it does before it answers.
 */
#include "cli/control_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/node_invite_create.h"
#include "core/control/control_listener.h"
#include "core/control/control_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/node_state/state_root.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace control_request_test {
namespace {

TEST(ControlRequest, OnlyAStringErrorMemberIsARefusal) {
  struct Case {
    std::string reply;
    std::string refusal;  // empty: success
  };
  const Case cases[] = {
      {R"({"error":"unknown offer"})", "unknown offer"},
      {R"({"error":7})", ""},
      {R"({"offers":[]})", ""},
      {R"(["error"])", ""},
      {R"("error")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = control_reply_result(c.reply);
    // A reply that is no refusal comes back unchanged, character for character, even when its
    // error member is a number.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.reply);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.refusal);
      EXPECT_EQ(r.error().code, kExitFailure);
    }
  }
}

TEST(ControlRequest, NoRunningNodeNamesTheEnrollingUp) {
  // The state directory is empty, so there is no control file to take a port and secret from. The
  // message for that is kept whole, with the hint about `up --enroll` added after it.
  testing::TempDir tmp;
  auto r = send_control_request(tmp.path(), "default", R"({"op":"invite_status"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kExitConnectivity);
  EXPECT_EQ(r.error().message,
            ControlError{ControlError::Kind::NoControlFile}.message() +
                "; is `zev-edev up --enroll` running?");
}

// The enrolling node's half, served in this process over the real control
// channel: its ledger and side records go through `ops`.
class EnrollingNode {
 public:
  // Builds the node from the inside out: the ledger and its service, the minter that makes
  // invites, the listener that passes requests to the service, and last the control file through
  // which a client finds the node. The file has to come after the listener, whose port is known
  // only once it has started.
  EnrollingNode(const std::string& state_dir, FileOps& ops) {
    auto ledger = EnrollmentLedger::create(state_dir + "/ledger", issuer_.entity_id(), {}, ops);
    EXPECT_TRUE(ledger.ok());
    service_ = std::make_shared<InviteService>(std::move(ledger).value(), org_dir_for(state_dir + "/ledger"),
                                               SystemClock::instance(), ops);
    minter_.issuer = std::make_shared<const EntityKeypair>(issuer_.clone());
    minter_.trust_domain = "home.lab";
    minter_.default_endpoint = "127.0.0.1:7000";
    minter_.resolve = [](std::string_view text) { return SocketAddr::parse(text); };
    const uint64_t now = unix_secs(SystemClock::instance().wall_now());
    // The authority grants the issuer's key the subnet 3.9, the parent of the 3.9.1 that the test
    // below asks an invite for.
    auto grant = SubnetIssuerGrant::issue(authority_, authority_.entity_id(), *SubnetId::parse("3.9"), 0,
                                          issuer_.entity_id(), kRouteAttach, 1, now - 60, 86400);
    EXPECT_TRUE(grant.ok());
    minter_.subnet = std::make_shared<const SubnetNodeIssuer>(SubnetNodeIssuer{issuer_.clone(), *grant, 3600, 1});
    service_->create_invite = [this](InviteService& s, const JsonValue& request) {
      return node_invite_create(s, minter_, request);
    };
    auto state = std::make_shared<ControlState>();
    // The handler holds its own shared pointer, so the service lives at least as long as the
    // control state that calls it.
    state->enrollment = [service = service_](const std::string& request) {
      return invite_operation_job(*service, request);
    };
    ControlSecret secret;
    secret[0] = 7;
    // The listener takes a clone because the same secret is still needed below, where it goes into
    // the control file as hex. Client and listener must hold the same bytes.
    auto listener = ControlListener::start(secret.clone(), control_operations_handler(state, std::make_shared<StopQueue>()));
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(listener).value();
    std::filesystem::create_directories(node_dir_of(state_dir));
    ControlFile f;
    f.incarnation = std::string(32, '0');
    f.port = listener_->port();
    f.secret = hex_encode(secret.span());
    f.pid = 1;
    EXPECT_TRUE(f.write(node_dir_of(state_dir)).ok());
  }
  // Runs before any member is destroyed, which matters because the service's callback reaches
  // minter_ through `this`.
  ~EnrollingNode() { listener_->stop(); }

  size_t offers() {
    // Requests that come in through the listener use the same ledger, so it is read under the
    // service's mutex.
    std::lock_guard lock(service_->ledger_mu);
    return service_->ledger.offer_views().value().size();
  }

 private:
  EntityKeypair issuer_ = EntityKeypair::from_secret(ByteArray<32>{0x11});
  EntityKeypair authority_ = EntityKeypair::from_secret(ByteArray<32>{0x12});
  std::shared_ptr<InviteService> service_;
  InviteMinter minter_;
  std::unique_ptr<ControlListener> listener_;
};

// A flush that waits behind the disk's writeback makes the node's answer
// later than reaching the node may take; the invite is still made and its
// link handed out, not reported as a node that did not answer.
TEST(ControlRequest, AnInviteWhoseLedgerFlushIsSlowStillGetsItsLink) {
  testing::TempDir tmp;
  SystemFileOps system;
  FaultyFileOps ops(system);
  // Locals are destroyed in reverse order, so the node goes before the file operations it works
  // through.
  EnrollingNode node(tmp.path(), ops);
  // Set once the node is built, so the delay cannot fall on a flush made while the ledger is
  // created.
  ops.delay_nth(FileOp::Fsync, "", 1, kControlRequestLimit + std::chrono::seconds(1));
  auto r = send_control_request(tmp.path(), "default",
                                R"({"op":"invite_create","require_approval":false,"standalone":true,)"
                                R"("subnet":"3.9.1","ttl_secs":3600})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto reply = nlohmann::json::parse(*r);
  EXPECT_TRUE(reply.value("token", "").starts_with("zududed-join_")) << *r;
  EXPECT_EQ(reply["subnet"]["scope"], "3.9.1");
  // Exactly one offer: the invite was recorded, and the long wait did not lead to a second one.
  EXPECT_EQ(node.offers(), 1u);
}

// The commands whose node operation writes files durably before it answers,
// against a node whose answers come later than reaching it may take: each
// waits for its answer rather than failing with exit 7.
class DurableControlProcess : public test::ScriptedNodeTest {};

TEST_F(DurableControlProcess, AnswersLaterThanReachingTheNodeAreWaitedFor) {
  using nlohmann::json;
  // One second past the limit, in milliseconds: a limit of 2 seconds, say, would give 3000.
  const int64_t past_the_reach_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(kControlRequestLimit).count() + 1000;
  // Adds the hold to a reply and wraps it in an array, since the script lists the answers to each
  // op in turn. One answer per op is enough, as each command below sends a different op.
  auto held = [&](json reply) {
    reply["$hold_ms"] = past_the_reach_limit;
    return json::array({reply});
  };
  // The incarnation the child node writes into its control file.
  const std::string incarnation = "0123456789abcdef0123456789abcdef";
  auto n = node({{"invite_create", held({{"bearer", false}, {"token", "zududed-join_x"}})},
                 {"invite_revoke", held({{"offer_id", std::string(32, 'a')}, {"state", "revoked"}})},
                 {"subnet_leave", held({{"left", true}, {"scope", "3.9.1"}})},
                 {"org_leave", held({{"incarnation", incarnation}, {"left", true}, {"newly_left", true}, {"org", "o"}})},
                 {"channel_serve", held({{"channel", "news"}})},
                 {"channel_leave", held({{"left", json::array({"news"})}})}});
  const std::vector<std::vector<std::string>> commands = {
      {"subnet", "invite", "3.9.1"},
      {"invite", "revoke", std::string(32, 'a')},
      {"subnet", "leave", "3.9.1"},
      {"org", "leave"},
      {"channel", "serve", "news", "--token-root", std::string(64, 'b')},
      {"channel", "leave", "news"},
  };
  // All at once: the node answers each on its own connection.
  std::vector<test::ProcessResult> results(commands.size());
  std::vector<std::thread> running;
  // One after another, the six commands would take six times the hold.
  for (size_t i = 0; i < commands.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of `results`, which already has its full size, so no lock is needed.
    running.emplace_back([&, i] {
      std::vector<std::string> args = commands[i];
      args.insert(args.end(), {"--state-dir", state_.path(), "--output", "json"});
      results[i] = run(args);
    });
  }
  // The results may be read only after the joins, and a std::thread destroyed while still joinable
  // would terminate the process.
  for (std::thread& t : running) t.join();
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0] + " " + commands[i][1]);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
  }
  // One logged request per command shows that none of them gave up waiting and asked again.
  EXPECT_EQ(requests().size(), commands.size());
}

}  // namespace
}  // namespace control_request_test
}  // namespace zev

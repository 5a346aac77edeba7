/*
 * Runs StdioChild against a scripted node process and checks both ends of the pipe: the results
 * callers get, and the lines the child logged as read. start() spawns and initializes, call()
 * sends one request and blocks for its result, and logged() reads the child's log back. Several
 * tests make the child misbehave in one way, compare the exact error, and then send an echo to
 * show that reading went on. What no reply puts in order, such as a refusal or a cancellation
 * reaching the log, is polled for with eventually().
 */
#include "adapters/mcp/wrap/stdio_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "adapters/mcp/json_text.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev::mcp {
namespace {

using Started = std::pair<std::shared_ptr<StdioChild>, InitializeResult>;

// The scripted node child of tests/mcp, logging what it reads into a
// scratch directory.
class StdioChildTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = zev::testing::make_runtime(2);
  zev::testing::TempDir dir_;

  // The scenario is the script's first argument and the log path travels in the environment.
  // Children started by one test share one log, so tests that compare the whole log start a single
  // child.
  ChildCommand command(const std::string& scenario = "plain") {
    return ChildCommand{"node",
                        {std::string(ZEV_SOURCE_DIR) + "/tests/mcp/scripted_child.js", scenario},
                        {{"ZEV_CHILD_LOG", dir_ / "log"}}};
  }
  // Spawns the child and goes through initialize in one step. value() unwraps the runtime's own
  // result; the inner one is returned, as some tests expect starting to fail.
  Result<Started, StdioError> start(const std::string& scenario = "plain") {
    ChildCommand cmd = command(scenario);
    return rt_->block_on(StdioChild::start(*rt_, std::move(cmd), "zev-test", "9.9.9")).value();
  }
  // Blocks the test thread until the reply, so requests that must overlap are spawned instead.
  // Without params the message has no "params" member at all, as the logged "hold" line shows.
  Result<JsonValue, StdioError> call(StdioChild& child, std::string method, std::optional<JsonValue> params = {}) {
    return rt_->block_on(child.request(std::move(method), std::move(params))).value();
  }
  std::string text(const JsonValue& v) { return to_json_text(v).value(); }
  // Returns only lines that end in a line feed: "a", line feed, "b" gives just "a". A line the
  // child is halfway through writing is thus left out, and a poll never compares part of one.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    std::string all = zev::testing::read_text(dir_ / "log");
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(all.substr(at, nl - at));
    }
    return lines;
  }
};

TEST_F(StdioChildTest, InitializesListsOnePageAndSkipsBlankNames) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& [child, init] = *started;
  EXPECT_EQ(init.protocol_version, "2026-07-28");
  EXPECT_EQ(init.server_info.name, "scripted");
  EXPECT_EQ(init.server_info.version, "1.2.3");
  ASSERT_TRUE(init.capabilities.has_value());

  auto listed = rt_->block_on(child->list_tools()).value();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->tools.size(), 2u);
  EXPECT_EQ(listed->tools[0].name, "echo");
  EXPECT_EQ(listed->tools[0].title, "Echo");
  EXPECT_EQ(text(listed->tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(listed->tools[1].name, "plain");
  EXPECT_EQ(text(listed->tools[1].input_schema), "{}");
  EXPECT_EQ(listed->skipped, std::vector<std::string>{"   "});

  // initialize is id 1, tools/list id 2, and the cursor is not followed.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
                          R"("clientInfo":{"name":"zev-test","version":"9.9.9"},"protocolVersion":"2026-07-28"}})",
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}));
}

TEST_F(StdioChildTest, RepliesAreMatchedByIdAndReadByTheirMembers) {
  auto started = start("banner");  // lines that are not JSON come first
  ASSERT_TRUE(started.ok()) << started.error().message();
  // A plain reference is enough while started holds the handle; dropping the last handle kills the
  // child.
  StdioChild& child = *started->first;

  auto echoed = call(child, "echo", json_object({{"a", json_uint(1)}}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(text(*echoed), R"({"a":1})");

  auto both = call(child, "error_and_result");
  ASSERT_FALSE(both.ok());
  // With both members present the error wins and the result is ignored.
  EXPECT_EQ(both.error().message(), "MCP protocol error -32000: it failed");

  auto neither = call(child, "neither");
  ASSERT_TRUE(neither.ok()) << neither.error().message();
  // A reply with neither member is a success with a null value, not an error.
  EXPECT_EQ(neither->kind, JsonValue::Kind::Null);

  // A reply to id 99 nobody waits for is dropped.
  auto stray = call(child, "stray");
  ASSERT_TRUE(stray.ok()) << stray.error().message();
  EXPECT_EQ(text(*stray), R"("after the stray")");
}

TEST_F(StdioChildTest, AnIdThatCannotBeMatchedFailsEveryWaitingRequest) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<StdioChild> child = started->first;
  // Both requests have to be waiting at the same time, so they are spawned first and then joined.
  // A single "hold" just stays unanswered, which the cancellation test uses.
  auto both = rt_->block_on([child]() -> asio::awaitable<std::vector<std::string>> {
                   auto first = spawn(child->request("hold", std::nullopt));
                   auto second = spawn(child->request("hold", std::nullopt));
                   std::vector<std::string> texts;
                   for (auto* h : {&first, &second}) {
                     auto r = co_await h->join();
                     texts.push_back(r.ok() && !r->ok() ? r->error().message() : "answered");
                   }
                   co_return texts;
                 }).value();
  EXPECT_EQ(both, (std::vector<std::string>(2, "MCP transport closed: connection closed before response")));
  // Reading goes on.
  auto after = call(*child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST_F(StdioChildTest, AnAnswerOverTheValueBoundFailsTheWaiterWithItsReason) {
  auto started = start("many_values");
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<StdioChild> child = started->first;
  auto listed = rt_->block_on(child->list_tools()).value();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, StdioError::Kind::Decode);
  EXPECT_EQ(listed.error().message(),
            "MCP message decode error: the wrapped MCP server's answer to tools/list was refused: more than 524288 "
            "values");
  // Reading goes on.
  auto after = call(*child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST_F(StdioChildTest, ServerRequestsAreRefusedAndToolListChangesAreSignalled) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  StdioChild& child = *started->first;
  // Subscribed before asking, so the change signalled during ask_back is waiting when recv() is
  // called.
  BroadcastReceiver<bool> changes = child.subscribe_tools_changed();
  auto asked = call(child, "ask_back");
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  auto signalled = rt_->block_on(changes.recv()).value();
  EXPECT_TRUE(signalled.ok());
  // The refusal reaches the child. It is written by a task of its own, so a
  // later request may overtake it: the child logs it when it comes.
  ASSERT_TRUE(call(child, "echo", json_null()).ok());
  // The id 7 is the child's own and goes back unchanged; the bridge's ids are counted apart and
  // have only reached 3 here. -32601 is JSON-RPC's code for a method not found.
  const std::string refusal = R"({"error":{"code":-32601,"message":"server-initiated requests are not supported by )"
                              R"(the Zez MCP bridge"},"id":7,"jsonrpc":"2.0"})";
  EXPECT_TRUE(zev::testing::eventually([&] {
    std::vector<std::string> lines = logged();
    return std::find(lines.begin(), lines.end(), refusal) != lines.end();
  }));
}

TEST_F(StdioChildTest, AFloodOfNotificationsKeepsCallsAnsweredAndSignalsBounded) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<StdioChild> child = started->first;
  // Never read during the flood: what it holds is capped, not the flood.
  BroadcastReceiver<bool> idle = child->subscribe_tools_changed();
  constexpr uint64_t kLines = 100'000;
  const uint64_t changes = (kLines + 2) / 3;  // every third line
  auto answers = rt_->block_on([child]() -> asio::awaitable<std::vector<std::string>> {
                       JsonValue flood = json_object({{"name", json_string("flood")},
                                                      {"arguments", json_object({{"lines", json_uint(kLines)}})}});
                       auto flooding = spawn(child->request("tools/call", std::move(flood)));
                       std::vector<JoinHandle<Result<JsonValue, StdioError>>> echoes;
                       // All 50 are spawned before the first is joined. Joining goes in the order
                       // of spawning, so answers[i] belongs to echo i whatever order the replies
                       // came in.
                       for (uint64_t i = 0; i < 50; ++i) echoes.push_back(spawn(child->request("echo", json_uint(i))));
                       std::vector<std::string> texts;
                       for (auto& h : echoes) {
                         auto r = co_await h.join();
                         texts.push_back(r.ok() && r->ok() ? to_json_text(r->value()).value() : "failed");
                       }
                       auto f = co_await flooding.join();
                       texts.push_back(f.ok() && f->ok() ? to_json_text(f->value()).value() : "flood failed");
                       co_return texts;
                     }).value();
  ASSERT_EQ(answers.size(), 51u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(answers[i], std::to_string(i));
  EXPECT_NE(answers[50].find("flooded"), std::string::npos) << answers[50];

  // The receiver fell behind, so its first recv() reports how many signals were lost, and the
  // newest kToolsChangedQueue are then still there to read. The exact count depends on the flood's
  // answer coming after its lines: once it is joined, the signals have all been sent.
  auto first = rt_->block_on(idle.recv()).value();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(first.error().skipped, changes - kToolsChangedQueue);
  for (size_t i = 0; i < kToolsChangedQueue; ++i) EXPECT_TRUE(rt_->block_on(idle.recv()).value().ok());
  // And the child is still answering.
  auto after = call(*child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
}

// A child that sends requests without end and never reads: each refusal
// waits to be written to it, so what waits is held to the bound in bytes and
// the child is ended with the reason, not served until memory runs out.
TEST_F(StdioChildTest, AChildThatFloodsRequestsAndNeverReadsIsEndedAtTheQueueBound) {
  // 256 * 1024 is the 262144 named in the message below. start() takes no bound, so this test
  // spawns and initializes in two steps.
  constexpr size_t kBound = 256 * 1024;
  auto spawned = StdioChild::spawn(*rt_, command(), kBound);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  std::shared_ptr<StdioChild> child = *spawned;
  auto init = rt_->block_on(child->initialize("zev-test", "9.9.9")).value();
  ASSERT_TRUE(init.ok()) << init.error().message();

  auto flooded = call(*child, "flood_requests");
  ASSERT_FALSE(flooded.ok());
  EXPECT_EQ(flooded.error().kind, StdioError::Kind::TransportClosed);
  const std::string reason = flooded.error().detail;
  // rfind(prefix, 0) tries position 0 only, so this asks whether the text starts with it. The byte
  // count that follows is not fixed, so the text after it is checked apart.
  EXPECT_EQ(reason.rfind("the wrapped MCP server was ended: it sent requests without reading the answers until ", 0),
            0u)
      << reason;
  EXPECT_NE(reason.find(" bytes waited to be written to it (limit 262144)"), std::string::npos) << reason;
  EXPECT_EQ(child->end_reason(), reason);
  ASSERT_TRUE(rt_->block_on(child->wait_exited()).ok());
  // The bound stopped it, not the pipe: most of it was in use.
  EXPECT_LE(child->peak_queued_bytes(), kBound);
  EXPECT_GT(child->peak_queued_bytes(), kBound / 2);
  // A later call hears why; the refusals waiting give their bytes back.
  auto later = call(*child, "echo", json_null());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().detail, reason);
  EXPECT_TRUE(zev::testing::eventually([&] { return child->queued_bytes() == 0; }));
}

TEST_F(StdioChildTest, ALineIsKeptUpToItsCapIncludingTheLineFeed) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  StdioChild& child = *started->first;
  // Taken: the long result. One byte more: the line is skipped whole, and
  // the request it names is told why at once (the short answer after it
  // then finds nobody waiting).
  auto taken = call(child, "long", json_object({{"bytes", json_uint(33'554'432)}}));
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  ASSERT_EQ(taken->kind, JsonValue::Kind::String);
  // 33554432 is 32 * 1024 * 1024 and counts the whole line, envelope and line feed included, so
  // the string itself is a little shorter: this check leaves fewer than 432 bytes for the rest.
  EXPECT_GT(taken->text.size(), 33'554'000u);
  // A line this long is not kept, so its id has to be picked out while it streams past; that is
  // how the error can name the method and reach this caller.
  auto refused = call(child, "long", json_object({{"bytes", json_uint(33'554'433)}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "MCP message decode error: the wrapped MCP server's answer to long was refused: its line is longer than "
            "33554432 bytes");
  // Reading goes on.
  auto after = call(child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  // The text is compared too, since the short answer left over from the refused request must not
  // be taken for this one.
  EXPECT_EQ(after->text, "still here");
}

// An answer that cannot be read fails its own request with why at once, not
// at a deadline, and reading goes on.
TEST_F(StdioChildTest, AnUnreadableAnswerFailsItsOwnRequestAtOnce) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  StdioChild& child = *started->first;
  struct Case {
    const char* kind;
    std::string want;
  } cases[] = {
      {"huge", "its line is longer than 33554432 bytes"},
      {"not_json", "it cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto got = call(child, "tools/call",
                    json_object({{"name", json_string("unreadable")},
                                 {"arguments", json_object({{"kind", json_string(c.kind)}})}}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(
                  "MCP message decode error: the wrapped MCP server's answer to tools/call was refused: " + c.want, 0),
              0u)
        << got.error().message();
  }
  auto after = call(child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST_F(StdioChildTest, TheEndOfTheChildsOutputFailsWaitersAndLaterRequests) {
  // The end of output during initialize fails start() itself, with the same message a waiting
  // request gets below.
  auto early = start("exit_before_initialize");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "MCP transport closed: connection closed before response");

  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  StdioChild& child = *started->first;
  EXPECT_FALSE(child.exited());
  auto died = call(child, "die");
  ASSERT_FALSE(died.ok());
  EXPECT_EQ(died.error().message(), "MCP transport closed: connection closed before response");
  // The failed request shows that the output ended, not yet that the process did, so exited() is
  // checked after this wait.
  ASSERT_TRUE(rt_->block_on(child.wait_exited()).ok());
  EXPECT_TRUE(child.exited());
  auto later = call(child, "echo", json_null());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, StdioError::Kind::TransportClosed);

  // A program that cannot be found fails at the spawn, with the text of the errno, and not as a
  // closed transport.
  auto missing = rt_->block_on(StdioChild::start(*rt_, ChildCommand{"zev-no-such-mcp-server", {}, {}}, "c", "1"))
                     .value();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to spawn MCP server: " + errno_text(ENOENT));
}

// A request its caller gives up on: the child hears "notifications/cancelled"
// with that request's own id, and nothing waits for its reply any more. A
// request answered first is not cancelled afterwards.
TEST_F(StdioChildTest, ACancelledRequestIsCancelledAtTheChildByItsId) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<StdioChild> child = started->first;
  // Set only after the answer has come. If that still sent a cancellation, the log below would
  // hold a line too many.
  auto never = std::make_shared<ShutdownSignal>();
  auto echoed = rt_->block_on(child->request("echo", json_string("quick"), never->wait())).value();
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(text(*echoed), R"("quick")");
  never->set();

  auto stop = std::make_shared<ShutdownSignal>();
  auto held = spawn(*rt_, child->request("hold", std::nullopt, stop->wait()));
  // initialize, initialized, echo, hold
  ASSERT_TRUE(zev::testing::eventually([&] { return logged().size() == 4; }));
  // By now the child has logged "hold", so the cancellation concerns a request it has really read.
  stop->set();
  auto ended = held.blocking_join();
  ASSERT_TRUE(ended.ok());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().kind, StdioError::Kind::Cancelled);
  EXPECT_EQ(ended->error().message(), "MCP request cancelled");
  ASSERT_TRUE(zev::testing::eventually([&] { return logged().size() == 5; }));
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"echo","params":"quick"})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"hold"})");
  // requestId is 3: initialize took 1, echo 2, and the initialized notification has no id. The
  // cancellation is a notification as well, so it carries no id of its own.
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)"
                      R"({"reason":"the caller cancelled the request","requestId":3}})");
  auto after = call(*child, "echo", json_string("still here"));
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST_F(StdioChildTest, DroppingTheLastHandleKillsTheChild) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  const pid_t pid = started->first->pid();
  started->first.reset();
  // Signal 0 only asks whether the process exists. A killed child that nobody has reaped still
  // counts as existing, so -1 straight after the reset means it was killed and reaped before
  // reset() returned.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace zev::mcp

#include "adapters/mcp/serve_loop.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mcp_json_support.h"
#include "adapters/mcp/pinned_tool_name.h"
#include "adapters/mcp/request_handler.h"
#include "mesh_link_support.h"
#include "platform/interrupt.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

struct ServeLoopFixture : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  testing::TempDir dir;
  std::string pin_path = dir / "mcp-pins.json";
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::shared_ptr<Shim> shim = std::make_shared<Shim>(std::make_shared<ZoriGateway>(link), std::set<CapabilityRef>{}, pin_path);
  Pipe in;
  Pipe out;
  std::optional<LineReader> replies;

  void SetUp() override {
    ignore_sigpipe();
    replies.emplace(out.read_fd);
  }

  JoinHandle<Status<StreamError>> start(HostInput& input) {
    return spawn(*rt, run_serve_loop(shim, input, link->clock_, ServeLoopOptions{out.write_fd}));
  }
  std::string next_reply() {
    auto line = replies->next();
    EXPECT_TRUE(line.ok() && line.value().has_value());
    return line.ok() && line.value() ? line.value()->text : std::string();
  }
  void approve(const std::string& id) {
    PinStore store = PinStore::load(pin_path).value();
    store.approve(parse_cap_id(id).value());
    ASSERT_TRUE(store.save().ok());
  }
};

TEST_F(ServeLoopFixture, RepliesInOrderAndNotifiesPinChanges) {
  HostInput input(in.read_fd);
  auto loop = start(input);
  struct Step {
    const char* line;
    const char* reply;  // empty: none expected
  };
  const Step steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"   \t", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":"x","method":"nope"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found: nope"}})"},
      {"[", nullptr},  // a parse error: checked by its start
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zez_list_pinned_capabilities"}})", nullptr},
  };
  for (const Step& s : steps) {
    in.send(std::string(s.line) + "\n");
  }
  EXPECT_EQ(next_reply(), steps[0].reply);
  EXPECT_EQ(next_reply(), steps[3].reply);
  EXPECT_EQ(next_reply().rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u);
  EXPECT_EQ(next_reply().rfind(R"({"jsonrpc":"2.0","id":2,"result":{"content":[)", 0), 0u);
  EXPECT_TRUE(shim->initialized());

  // An approval shows at the next tick, once; a tick without a change says nothing.
  approve("0x10/t");
  link->clock_.advance(kPinRefreshPeriod);
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  link->clock_.advance(kPinRefreshPeriod);
  in.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // Removing the file takes the pins away: one more notification.
  ASSERT_EQ(::unlink(pin_path.c_str()), 0);
  link->clock_.advance(kPinRefreshPeriod);
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  // A last line without a line feed is answered, then the end of input ends serving.
  in.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  in.close_write();
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  auto done = loop.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value().ok());
}

// Calls are answered side by side: one waiting on its provider holds no
// later call back, and the end of input still waits for its answer.
TEST_F(ServeLoopFixture, ACallWaitingOnTheMeshHoldsNoOtherBack) {
  approve("1/slow");
  approve("2/fast");
  link->held = {"slow"};
  link->describe_answers(1, tool_json("slow"));
  link->describe_answers(2, tool_json("fast"));
  link->push(1, "slow", reply(0, "{}"));
  link->push(2, "fast", reply(0, "{}"));
  auto invoke = [](int id, const char* cap) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"zez_invoke_capability","arguments":{"cap_id":")" + cap +
           R"("}}})" + "\n";
  };
  const std::string answered = R"(,"result":{"content":[],"isError":false}})";
  HostInput input(in.read_fd);
  auto loop = start(input);
  in.send(invoke(1, "1/slow"));
  for (int i = 0; i < 1000 && link->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(link->waiting(), 1u);
  in.send(invoke(2, "2/fast"));
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":2)" + answered);
  in.close_write();
  link->release_held();
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":1)" + answered);
  auto done = loop.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value().ok());
}

// A request the host cancels gets no answer, whichever way the tool was
// called, and its mesh call ends with the provider told (its cancel key);
// a cancellation naming no running request changes nothing.
TEST_F(ServeLoopFixture, ACancelledCallIsNotAnsweredAndItsProviderIsTold) {
  approve("1/slow");
  link->held = {"slow"};
  link->describe_answers(1, tool_json("slow"));
  link->describe_answers(1, tool_json("slow"));
  // What a provider that missed the cancellation would answer.
  link->push(1, "slow", reply(0, "{}"));
  link->push(1, "slow", reply(0, "{}"));
  const std::string pinned = pinned_tool_name(parse_cap_id("1/slow").value());
  auto cancel = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}\n";
  };
  struct Case {
    const char* name;
    std::string id;  // as JSON
    std::string call;
  };
  const Case cases[] = {
      {"the invoke meta-tool", "1",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zez_invoke_capability","arguments":{"cap_id":"1/slow"}}})"},
      {"the pinned tool", "\"p\"",
       R"({"jsonrpc":"2.0","id":"p","method":"tools/call","params":{"name":")" + pinned + R"(","arguments":{}}})"},
  };
  HostInput input(in.read_fd);
  auto loop = start(input);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.send(c.call + "\n");
    ++n;
    ASSERT_TRUE(testing::eventually([&] { return link->waiting() == n; }));
    in.send(cancel(c.id));
    ASSERT_TRUE(testing::eventually([&] { return link->cancelled_keys().size() == n; }));
    // The line after a cancellation is read and answered as usual.
    in.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
    EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  }
  // Nothing runs under these ids now: no call is told.
  in.send(cancel("1") + cancel("7") + cancel("\"q\""));
  in.close_write();
  auto done = loop.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value().ok());
  out.close_write();
  EXPECT_FALSE(replies->next().value().has_value()) << "an answer to a cancelled request";

  // Each call had a key of its own, and that key was cancelled; nothing
  // tried the call again.
  std::vector<uint64_t> keys;
  for (const ScriptedLink::Call& call : link->calls) {
    if (call.service == "slow") keys.push_back(call.cancel_key);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], 0u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(link->cancelled_keys(), keys);
}

TEST_F(ServeLoopFixture, StreamFailuresEndServing) {
  {
    HostInput input(in.read_fd);
    auto loop = start(input);
    in.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" "\xff\xfe\n");
    EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    auto done = loop.blocking_join();
    ASSERT_TRUE(done.ok());
    ASSERT_FALSE(done.value().ok());
    EXPECT_EQ(done.value().error().message(), "stream did not contain valid UTF-8");
  }
  Pipe in2;
  HostInput input(in2.read_fd);
  out.close_read();
  auto loop = start(input);
  in2.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  auto done = loop.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done.value().ok());
}

// Output the host no longer reads ends serving at the first notification,
// though the host sends nothing more: a pipe read on the runtime and a
// terminal read on a thread alike.
TEST_F(ServeLoopFixture, AFailedNotificationEndsAQuietHostsServing) {
  struct Case {
    const char* name;
    bool terminal;
    const char* approved;
  };
  const Case cases[] = {{"pipe", false, "0x10/t"}, {"terminal", true, "0x11/t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe quiet;
    int terminal = -1;
    int input_fd = quiet.read_fd;
    if (c.terminal) {
      terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(terminal, 0);
      ASSERT_EQ(::grantpt(terminal), 0);
      ASSERT_EQ(::unlockpt(terminal), 0);
      input_fd = ::open(::ptsname(terminal), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(input_fd, 0);
    }
    Pipe gone;
    gone.close_read();
    {
      HostInput input(input_fd);
      auto loop = spawn(*rt, run_serve_loop(shim, input, link->clock_, ServeLoopOptions{gone.write_fd}));
      // The ticks have started, and have read the pins as they were.
      ASSERT_TRUE(link->clock_.wait_for_sleepers(1, std::chrono::seconds(60)));
      approve(c.approved);
      link->clock_.advance(kPinRefreshPeriod);
      auto done = loop.blocking_join();
      ASSERT_TRUE(done.ok());
      ASSERT_FALSE(done.value().ok());
      EXPECT_EQ(input.watched(), !c.terminal);
    }
    if (c.terminal) {
      // The hang-up ends the reading thread's blocked read. That thread is
      // detached and may not have let go of its descriptor yet: closing it
      // here could hand the number to another file under its read, so the
      // slave side stays open for the rest of the program.
      ::close(terminal);
    }
  }
}

// A pipe or a socket is read on the runtime, a regular file on a thread;
// either way a line that comes in pieces, with pin ticks in between, is
// answered whole and once.
TEST_F(ServeLoopFixture, EveryKindOfInputGivesWholeLines) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  const std::string file = dir / "input.jsonl";
  testing::write_text(file, ping + "\n" + ping);
  struct Case {
    const char* name;
    int read_fd;
    int write_fd;  // -1: the input is already all there
    bool watched;
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  const Case cases[] = {
      {"pipe", in.read_fd, in.write_fd, true},
      {"socket", pair[0], pair[1], true},
      {"regular file", file_fd, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInput input(c.read_fd);
    auto loop = start(input);
    if (c.write_fd >= 0) {
      const std::string whole = ping + "\n";
      for (size_t at = 0; at < whole.size(); at += 9) {
        const std::string piece = whole.substr(at, 9);
        ASSERT_EQ(::write(c.write_fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        link->clock_.advance(kPinRefreshPeriod);
      }
      EXPECT_EQ(next_reply(), pong);
      // The last line without a line feed, then the end of input.
      ASSERT_EQ(::write(c.write_fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
      if (c.write_fd == in.write_fd) {
        in.close_write();
      } else {
        ::close(c.write_fd);
      }
    } else {
      EXPECT_EQ(next_reply(), pong);
    }
    EXPECT_EQ(next_reply(), pong);
    auto done = loop.blocking_join();
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done.value().ok());
    EXPECT_EQ(input.watched(), c.watched);
  }
  ::close(pair[0]);
  ::close(file_fd);
}

TEST_F(ServeLoopFixture, OverlongLineIsAnsweredAndSkipped) {
  Pipe small;
  HostInput input(small.read_fd, 64);
  auto loop = spawn(*rt, run_serve_loop(shim, input, link->clock_,
                                        ServeLoopOptions{out.write_fd, kPinRefreshPeriod, 64}));
  small.send(std::string(65, 'x') + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n");
  small.close_write();
  EXPECT_EQ(next_reply(), line_too_long_reply(64));
  EXPECT_EQ(next_reply(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  auto done = loop.blocking_join();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value().ok());
}

}  // namespace
}  // namespace zev::mcp

// Two nodes in two processes: this test binary runs a second copy of itself
// as the peer node.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/hex.h"
#include "support/self_child.h"
#include "test_inbound_support.h"
#include "wire/control_send.h"
#include "zori_test_support.h"


namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::TestInbound;

// Parent and child build their configurations from the same fill, so both nodes hold the same psk.
constexpr uint8_t kPskFill = 0x61;
constexpr SubprotocolId kEcho = 0x0A01;

void send_text(Runtime& rt, ZoriNode& node, NodeId to, const std::string& text) {
  // The outer result is the runtime's and the inner one the send's. A failed assertion leaves only
  // this helper; the calling test runs on.
  auto r = rt.block_on(
      send_subprotocol_frame(*node.control_egress(), to, kEcho, Bytes(text.begin(), text.end())));
  ASSERT_TRUE(r.ok() && r->ok());
}

// The peer process: answers handshakes and echoes every frame until its
// standard input says "quit".
TEST(NodeChildProcess, DISABLED_Serve) {
  // DISABLED_ keeps this test out of an ordinary run, and the variable set by NodeChild makes it
  // skip when disabled tests are run without a parent.
  if (std::getenv("ZEV_NODE_CHILD") == nullptr) GTEST_SKIP();
  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config(kPskFill));
  ASSERT_TRUE(node);
  auto started = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(started.ok() && started->ok());
  // The tap must be in place before READY is printed: the parent learns the port from that line
  // and may send as soon as it has connected.
  auto inbound = TestInbound::start(node);
  // The parent reads port, node id and key in this order. std::endl flushes, without which the
  // line could stay in the pipe's buffer while the parent waits.
  std::cout << "READY " << node->local_addr().port << " " << node->node_id() << " "
            << hex_encode(node->noise_public_key()) << std::endl;

  std::atomic<bool> quit{false};
  // getline blocks, so it gets its own thread while this one serves frames. End of input also ends
  // the loop, so a closed pipe stops the child as "quit" does.
  std::thread stdin_reader([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    quit.store(true);
  });
  while (!quit.load()) {
    // The short limit bounds how long a quit goes unnoticed while no frames arrive.
    auto p = inbound->next(std::chrono::milliseconds(50));
    if (!p || p->events.empty()) continue;
    std::string text(p->events[0].begin(), p->events[0].end());
    send_text(*rt, *node, p->from, "echo:" + text);
  }
  stdin_reader.join();
  zori_test::shutdown_node(*rt, node);
  // The count is taken after the shutdown, so the parent's expected "BYE 1" relies on the peer
  // table keeping its entry until then.
  std::cout << "BYE " << node->sessions().peers->size() << std::endl;
}

// The other node, in a child process.
class NodeChild : public testing::SelfChild {
 public:
  // The filter must match the suite and test name above, or the child would run no server.
  NodeChild() : SelfChild("NodeChildProcess.DISABLED_Serve", {{"ZEV_NODE_CHILD", "1"}}) {}
  std::optional<std::string> line_starting(const std::string& prefix) {
    return SelfChild::line_starting(prefix, std::chrono::seconds(20));
  }
};

TEST(TwoProcesses, NodesHandshakeAndExchangeFrames) {
  NodeChild child;
  ASSERT_TRUE(child.running());
  auto ready = child.line_starting("READY ");
  ASSERT_TRUE(ready.has_value());
  std::istringstream in(ready->substr(6));
  uint16_t port = 0;
  NodeId child_id = 0;
  std::string key_hex;
  in >> port >> child_id >> key_hex;
  auto key = hex_decode(key_hex);
  // The size is checked before the copy because child_key has room for exactly 32 bytes.
  ASSERT_TRUE(key.ok() && key->size() == 32);
  ByteArray<32> child_key;
  std::copy(key->begin(), key->end(), child_key.begin());

  auto rt = make_runtime();
  auto node = build_node(*rt, loopback_config(kPskFill));
  ASSERT_TRUE(node);
  auto inbound = TestInbound::start(node);
  auto started = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(node);
  });
  ASSERT_TRUE(started.ok() && started->ok());

  auto r = rt->block_on(
      node->connect_via(PeerAddr::udp(SocketAddr::v4_loopback(port)), child_key, child_id));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();

  // Each echo is awaited before the next text goes out, so replies cannot be mixed up: "one" must
  // come back as "echo:one" before "two" is sent.
  for (std::string text : {"one", "two", "three"}) {
    send_text(*rt, *node, child_id, text);
    auto echo = inbound->next();
    ASSERT_TRUE(echo.has_value()) << text;
    EXPECT_EQ(echo->from, child_id);
    ASSERT_EQ(echo->events.size(), 1u);
    EXPECT_EQ(std::string(echo->events[0].begin(), echo->events[0].end()), "echo:" + text);
  }

  child.say("quit");
  auto bye = child.line_starting("BYE ");
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(*bye, "BYE 1");  // the child held exactly one session: ours
  EXPECT_EQ(child.wait_exit(), 0);
  zori_test::shutdown_node(*rt, node);
}

}  // namespace
}  // namespace zev

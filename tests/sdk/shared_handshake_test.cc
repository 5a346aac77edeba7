// Callers on one node that reach for one peer at once: one handshake runs
// and the others take its outcome, so a peer that does not answer costs one
// handshake's retries and warnings, however many callers wait on it.
#include "sdk/shared_handshake.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <vector>

#include "core/zori/node.h"
#include "core/zori/pending_handshakes.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/installed_peer.h"
#include "support/own_ports.h"
#include "support/runtime_support.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace shared_handshake_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRetryWarning = "zori routed handshake failed, retrying";

// A UDP socket that receives and never answers; counts the datagrams that
// came from this process.
class SilentPeer {
 public:
  explicit SilentPeer(Runtime& rt) : socket_(rt.io_context()) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socket_.non_blocking(true);
    port_ = socket_.local_endpoint().port();
  }
  PeerAddr addr() const { return PeerAddr::udp(SocketAddr::v4_loopback(port_)); }
  // What arrived so far (real time: the kernel already holds it).
  size_t drain() {
    for (;;) {
      Bytes buf(2048);
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      (void)socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return received_;
      if (testing::udp_port_is_ours(from.port())) ++received_;
    }
  }

 private:
  asio::ip::udp::socket socket_;
  uint16_t port_ = 0;
  size_t received_ = 0;
};

class SharedHandshake : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime();
  std::shared_ptr<ZoriNode> node;
  const NodeId peer = 0x77;
  const ByteArray<32> key{9};

  void SetUp() override {
    node = testing::node_on_clock(*rt, clock, 0x35);
    ASSERT_TRUE(node);
  }
  JoinHandle<Result<NodeId, AdapterError>> start(const PeerAddr& path) {
    return spawn(*rt, [n = node, path, key = key, peer = peer]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      co_return co_await connect_shared(*n, path, key, peer);
    });
  }
  // Moves the clock through one handshake's attempts and back-offs with the
  // default three attempts: each step waits for a sleeper first.
  void run_out_one_handshake() {
    const Duration steps[] = {5s, 100ms, 5s, 200ms, 5s};
    for (Duration d : steps) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
      clock.advance(d);
    }
  }
  static std::string failure_of(const Result<Result<NodeId, AdapterError>, JoinError>& r) {
    if (!r.ok()) return "runtime failed: " + r.error().message;
    if (r->ok()) return "connected";
    return r->error().message();
  }
};

// Six callers at once, over two paths: one handshake's three message 1s and
// its two warnings, and each caller gets its failure; the node holds no
// handshake afterwards, and the next caller starts a handshake again.
TEST_F(SharedHandshake, CallersAtOnceShareOneHandshake) {
  SilentPeer silent(*rt);
  SilentPeer other(*rt);
  LogCapture capture;
  std::vector<JoinHandle<Result<NodeId, AdapterError>>> callers;
  callers.push_back(start(silent.addr()));
  ASSERT_TRUE(testing::eventually([&] { return node->pending_handshakes()->size() == 1; }));
  for (int i = 0; i < 5; ++i) callers.push_back(start(i % 2 == 0 ? silent.addr() : other.addr()));
  // A caller that reached the node only after the handshake ended would run
  // its own; all five wait on the one before the clock moves.
  ASSERT_TRUE(testing::eventually([&] { return shared_handshake_waiters(*node, peer) == 5; }));
  run_out_one_handshake();
  // Each ends with the one handshake; a caller that ran its own would
  // still wait on the clock.
  const bool ended = testing::eventually([&] {
    return std::all_of(callers.begin(), callers.end(), [](const auto& c) { return c.is_finished(); });
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(capture.count(kRetryWarning), 2u);
  if (!ended) {
    for (auto& c : callers) c.abort();
    return;
  }
  for (auto& c : callers) EXPECT_EQ(failure_of(c.blocking_join()), "connection error: handshake timeout");
  EXPECT_TRUE(testing::eventually([&] { return silent.drain() == 3; }));
  EXPECT_EQ(other.drain(), 0u);
  EXPECT_EQ(node->pending_handshakes()->size(), 0u);

  auto later = start(other.addr());
  run_out_one_handshake();
  EXPECT_EQ(failure_of(later.blocking_join()), "connection error: handshake timeout");
  EXPECT_TRUE(testing::eventually([&] { return other.drain() == 3; }));
}

// The caller that started the handshake gives up: one that waited on it
// starts its own and gets that one's outcome.
TEST_F(SharedHandshake, AWaiterStartsAgainWhenTheStarterGivesUp) {
  SilentPeer silent(*rt);
  auto starter = start(silent.addr());
  ASSERT_TRUE(testing::eventually([&] { return node->pending_handshakes()->size() == 1; }));
  auto waiter = start(silent.addr());
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  starter.abort();
  EXPECT_FALSE(starter.blocking_join().ok());
  // The waiter's own handshake: a second message 1, and its own attempts.
  EXPECT_TRUE(testing::eventually([&] { return silent.drain() == 2; }));
  run_out_one_handshake();
  EXPECT_EQ(failure_of(waiter.blocking_join()), "connection error: handshake timeout");
  EXPECT_TRUE(testing::eventually([&] { return silent.drain() == 4; }));
}

}  // namespace
}  // namespace shared_handshake_test
}  // namespace zev

#include "core/zori/inbound/receive_loops.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/zori/egress/batch_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/transport.h"
#include "core/zori/inbound/inbound_test_support.h"
#include "platform/runtime.h"
#include "wire/stream.h"
#include "support/runtime_support.h"

namespace zev {
namespace receive_loops_test {
namespace {

using namespace inbound_test;

// Datagrams still queued on the socket, taken off it.
asio::awaitable<size_t> drain_waiting(int fd) {
  size_t n = 0;
  uint8_t byte;
  while (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) ++n;
  co_return n;
}

asio::awaitable<size_t> left_when_another_task_runs(DispatchContext node,
                                                    std::shared_ptr<asio::ip::udp::socket> socket,
                                                    std::shared_ptr<ShutdownSignal> shutdown) {
  auto loop = spawn(zori_receive_loop(std::move(node), socket, shutdown));
  auto other = spawn(drain_waiting(socket->native_handle()));
  auto left = co_await other.join();
  shutdown->set();
  auto ended = co_await loop.join();
  EXPECT_TRUE(ended.ok());
  co_return left.ok() ? *left : 0;
}

// A non-blocking UDP socket on a free loopback port, as the node binds one.
std::shared_ptr<asio::ip::udp::socket> loopback_socket(Runtime& rt) {
  auto socket = std::make_shared<asio::ip::udp::socket>(
      rt.io_context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket->non_blocking(true);
  return socket;
}

// On one worker, a task queued behind the receive loop runs after the
// loop's first batch, not after the socket runs dry.
TEST(ZoriReceiveLoop, YieldsAfterEachBatch) {
  auto rt = testing::make_runtime(1);
  auto egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  auto socket = loopback_socket(*rt);
  const uint16_t port = socket->local_endpoint().port();

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr size_t kFlood = 3 * ReceiveBatch::kBatch;
  for (size_t i = 0; i < kFlood; ++i) {
    const uint8_t junk = 0x55;
    ASSERT_EQ(::sendto(sender, &junk, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 1);
  }
  ::close(sender);

  auto shutdown = std::make_shared<ShutdownSignal>();
  auto left = rt->block_on(left_when_another_task_runs(node, socket, shutdown));
  ASSERT_TRUE(left.ok());
  EXPECT_GE(*left, kFlood - 2 * ReceiveBatch::kBatch);
  EXPECT_LT(*left, kFlood);
}

asio::awaitable<void> yield_worker() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Parks the loop in its readiness wait, then closes the socket under it: the
// wait ends aborted and the loop ends with shutdown never signalled.
asio::awaitable<bool> end_loop_by_closing(DispatchContext node,
                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                          std::shared_ptr<ShutdownSignal> shutdown) {
  auto loop = spawn(zori_receive_loop(std::move(node), socket, shutdown));
  // One worker, first in first out: the loop reaches its wait before this goes on.
  while (shutdown->waiters() == 0) co_await yield_worker();
  for (int i = 0; i < 4; ++i) co_await yield_worker();
  socket->close();
  auto ended = co_await loop.join();
  co_return !ended.ok();
}

// A node lets its socket go once the receive loop has ended, and may signal
// shutdown only later: the signal must find nothing of the freed socket (the
// address sanitizer build reports the use after free otherwise).
TEST(ZoriReceiveLoop, AShutdownAfterTheSocketIsFreedTouchesNothingOfIt) {
  auto rt = testing::make_runtime(1);
  auto egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  auto socket = loopback_socket(*rt);
  auto shutdown = std::make_shared<ShutdownSignal>();

  auto aborted = rt->block_on(end_loop_by_closing(node, socket, shutdown));
  ASSERT_TRUE(aborted.ok());
  EXPECT_TRUE(*aborted);
  ASSERT_EQ(socket.use_count(), 1);
  socket.reset();

  shutdown->set();
  // The watch resumes on the one worker ahead of these.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt->block_on(yield_worker()).ok());
  EXPECT_EQ(shutdown->waiters(), 0u);
}

// Takes every datagram as lost: the grants a loop sends are counted, not
// delivered.
class LoseAll : public SendFaults {
 public:
  Action decide(const SocketAddr&, ByteSpan) override { return {Action::Kind::Drop, {}}; }
};

asio::awaitable<void> route_until_granted(DispatchContext node,
                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                          std::shared_ptr<ShutdownSignal> shutdown,
                                          std::shared_ptr<const BatchGrants> grants,
                                          std::shared_ptr<PeerSession> session, StreamId stream,
                                          uint64_t total) {
  auto loop = spawn(zori_receive_loop(std::move(node), socket, shutdown, grants));
  for (;;) {
    StreamRef s = session->streams().get(stream);
    if (s && s->rx_granted.load() >= total) break;
    co_await yield_worker();
  }
  shutdown->set();
  auto ended = co_await loop.join();
  EXPECT_TRUE(ended.ok());
}

// A receive loop grants a stream once the bytes it consumed since its last
// grant reach a quarter of the window (64 KiB for a stream the peer opened:
// 16,384 bytes), and what is left when its socket runs dry; never per run
// of datagrams or per batch. The datagrams wait on the socket before the
// loop starts, so it reads them in batches of 32.
TEST(ZoriReceiveLoop, GrantsLeaveAtAQuarterOfTheWindowAndWhenTheSocketRunsDry) {
  constexpr StreamId kStream = 0x0C00;
  constexpr size_t kCounted = kPacketHeaderSize + kPacketTagSize + 4;  // beside the event
  struct Case {
    const char* name;
    size_t packets;
    size_t bytes;  // counted per packet
    uint64_t grants;
  };
  const Case cases[] = {
      {"under a quarter: one grant when dry", 10, 1000, 1},
      {"exactly a quarter: due at once, nothing left when dry", 16, 1024, 1},
      {"two quarters in one batch", 8, 4096, 2},
      {"across two batches: a quarter in each, the rest when dry", 40, 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = testing::make_runtime(1);
    auto egress = std::make_shared<RecordingEgress>();
    DispatchContext node = make_context(egress);
    auto socket = loopback_socket(*rt);
    const asio::socket_base::receive_buffer_size room(1 << 20);
    socket->set_option(room);
    auto sender = loopback_socket(*rt);
    const SocketAddr from = SocketAddr::v4_loopback(sender->local_endpoint().port());
    SessionPair pair{kPeer};
    std::shared_ptr<PeerSession> session = install_peer(node, kPeer, pair.ours, PeerAddr::udp(from));
    node.arms->install(kStream, std::make_shared<RecordingArm>());

    auto ctx = std::make_shared<StreamControlContext>();
    ctx->sessions = node.sessions;
    ctx->transport = Transport(loopback_socket(*rt), std::make_shared<RelayTunnels>(),
                               SystemClock::instance());
    ctx->transport.set_faults(std::make_shared<LoseAll>());
    ctx->stats = std::make_shared<StreamControlStats>();
    ctx->clock = &SystemClock::instance();
    auto table = std::make_shared<PendingGrants>();
    egress->grant_table = table;
    auto grants = std::make_shared<const BatchGrants>(BatchGrants{ctx, table});

    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                     socket->local_endpoint().port());
    for (size_t i = 0; i < c.packets; ++i) {
      const uint8_t flags = i == 0 ? (packet_flags::kOpenMarker | packet_flags::kReliable)
                                   : packet_flags::kReliable;
      const Bytes datagram =
          pair.packet(kStream, {Bytes(c.bytes - kCounted, 0x5A)}, kStream, i + 1, flags);
      ASSERT_EQ(sender->send_to(asio::buffer(datagram), to), datagram.size());
    }
    const uint64_t total = c.packets * c.bytes;
    auto shutdown = std::make_shared<ShutdownSignal>();
    ASSERT_TRUE(rt->block_on(route_until_granted(node, socket, shutdown, grants, session, kStream,
                                                 total))
                    .ok());
    StreamRef s = session->streams().get(kStream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rx_received.load(), total);
    EXPECT_EQ(ctx->stats->window_packets.load(), c.grants);
    EXPECT_EQ(s->grants_sent.load(), c.grants);
  }
}

}  // namespace
}  // namespace receive_loops_test
}  // namespace zev

#include "core/zori/inbound/receive_loops.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zori/egress/batch_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/transport.h"
#include "core/zori/inbound/inbound_test_support.h"
#include "core/zori/inbound/open_ahead.h"
#include "platform/runtime.h"
#include "platform/udp_gro.h"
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

// What sends the loop's grants from `socket`, counting them, on `clock`.
std::shared_ptr<StreamControlContext> grant_sender(const DispatchContext& node,
                                                   const std::shared_ptr<asio::ip::udp::socket>& socket,
                                                   ManualClock& clock) {
  auto ctx = std::make_shared<StreamControlContext>();
  ctx->sessions = node.sessions;
  ctx->transport = Transport(socket, std::make_shared<RelayTunnels>(), clock);
  ctx->partitioned = node.partitioned;
  ctx->stats = std::make_shared<StreamControlStats>();
  ctx->ack_ranges_enabled = false;
  ctx->node_id = kOwnId;
  ctx->clock = &clock;
  return ctx;
}

// A loop's node with one peer on a real loopback socket pair, the loop's
// grants sent from its own socket on a manual clock and counted. The clock
// is declared first: the runtime's tasks may still read it as they end.
struct GrantWorld {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime(1);
  std::shared_ptr<asio::ip::udp::socket> socket = loopback_socket(*rt);
  std::shared_ptr<asio::ip::udp::socket> peer_socket = loopback_socket(*rt);
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  SessionPair pair{kPeer};
  std::shared_ptr<StreamControlContext> ctx = grant_sender(node, socket, clock);
  std::shared_ptr<PendingGrants> table = std::make_shared<PendingGrants>();

  GrantWorld() {
    install_peer(node, kPeer, pair.ours,
                 PeerAddr::udp(SocketAddr::v4_loopback(peer_socket->local_endpoint().port())));
    egress->grant_table = table;
    egress->grants_sent = &ctx->stats->window_packets;
  }
};

// Rounds of receives that fill one slot, a few, and every slot: each
// datagram comes whole from its own sender, and a datagram kept from an
// earlier round is never written over by a later one, though slots a round
// left empty keep their buffers for the next.
TEST(ReceiveBatch, EveryRoundGetsItsDatagramsWholeAndKeptOnesStayAsTheyWere) {
  auto rt = testing::make_runtime(1);
  auto rx = loopback_socket(*rt);
  const int fd = rx->native_handle();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len), 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  len = sizeof from;
  ASSERT_EQ(getsockname(tx, reinterpret_cast<sockaddr*>(&from), &len), 0);

  ReceiveBatch batch;
  std::vector<std::pair<Bytes, SharedBytes>> kept;
  uint8_t fill = 1;
  for (size_t round : {size_t{1}, size_t{3}, ReceiveBatch::kBatch, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(round);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < round; ++i, ++fill) {
      sent.emplace_back(100 + 37 * i, fill);
      ASSERT_EQ(::sendto(tx, sent.back().data(), sent.back().size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sent.back().size()));
    }
    size_t got = 0;
    while (got < round) {
      const int n = batch.receive(fd);
      ASSERT_GE(n, 0);
      for (int i = 0; i < n; ++i, ++got) {
        auto bytes = batch.take(static_cast<size_t>(i));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->to_bytes(), sent.at(got));
        EXPECT_EQ(batch.source(static_cast<size_t>(i))->socket_addr().port, ntohs(from.sin_port));
        kept.emplace_back(sent.at(got), std::move(*bytes));
      }
    }
    EXPECT_EQ(batch.receive(fd), 0);
    for (const auto& [want, have] : kept) EXPECT_EQ(have.to_bytes(), want);
  }
  ::close(tx);
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// A bound loopback UDP socket and its address.
int bound_udp(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return fd;
}

// One GSO send of `datagrams` (all of the first's size but a shorter last);
// the kernel takes it or says no.
bool send_segmented(int fd, const sockaddr_in& to, const std::vector<Bytes>& datagrams) {
  std::vector<iovec> iov;
  for (const Bytes& d : datagrams) iov.push_back(iovec{const_cast<uint8_t*>(d.data()), d.size()});
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = const_cast<sockaddr_in*>(&to);
  h.msg_namelen = sizeof to;
  h.msg_iov = iov.data();
  h.msg_iovlen = iov.size();
  if (datagrams.size() > 1) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(datagrams.front().size());
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  size_t total = 0;
  for (const Bytes& d : datagrams) total += d.size();
  return ::sendmsg(fd, &h, 0) == static_cast<ssize_t>(total);
}

// Runs of datagrams sent as one GSO send reach a receiving socket with and
// without UDP_GRO: either way the batch hands out the very datagrams sent,
// in order, a short last one included, each from its sender; runs of large
// datagrams (handed out of the receive's buffer), of small ones (copied)
// and single datagrams alike, and datagrams kept from earlier rounds stay
// as they were while later rounds reuse the buffers.
TEST(ReceiveBatch, RunsSentInOneSegmentedSendArriveAsTheirDatagrams) {
  struct Run {
    const char* name;
    size_t count, size, last;
  } runs[] = {
      {"large datagrams, short last", 7, 8100, 1000},
      {"large datagrams, even", 7, 8100, 8100},
      {"small datagrams, short last", 5, 1200, 77},
      {"many small datagrams", 40, 1000, 1000},
      {"one datagram", 1, 8100, 8100},
      {"one tiny datagram", 1, 1, 1},
  };
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "UDP_GRO on" : "UDP_GRO off");
    sockaddr_in to{}, from{};
    const int rx = bound_udp(to);
    const int tx = bound_udp(from);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    if (gro) {
      ASSERT_TRUE(enable_udp_gro(rx));
    }
    ReceiveBatch batch;
    std::vector<std::pair<Bytes, SharedBytes>> kept;
    uint8_t fill = 1;
    for (int round = 0; round < 2; ++round) {
      for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<Bytes> sent;
        for (size_t i = 0; i < run.count; ++i, ++fill) {
          Bytes d(i + 1 == run.count ? run.last : run.size);
          for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(fill + k * 7);
          sent.push_back(std::move(d));
        }
        ASSERT_TRUE(send_segmented(tx, to, sent));
        size_t got = 0;
        while (got < sent.size()) {
          const int n = batch.receive(rx);
          ASSERT_GT(n, 0);
          // On loopback the kernel hands the whole send to one receive.
          if (gro && got == 0) {
            EXPECT_EQ(static_cast<size_t>(n), sent.size());
          }
          for (int i = 0; i < n; ++i, ++got) {
            ASSERT_LT(got, sent.size());
            auto bytes = batch.take(static_cast<size_t>(i));
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->to_bytes(), sent[got]) << "datagram " << got;
            EXPECT_EQ(batch.source(static_cast<size_t>(i))->socket_addr().port, ntohs(from.sin_port));
            kept.emplace_back(sent[got], std::move(*bytes));
          }
        }
        EXPECT_EQ(batch.receive(rx), 0);
        EXPECT_FALSE(batch.filled());
      }
    }
    for (const auto& [want, have] : kept) EXPECT_EQ(have.to_bytes(), want);
    ::close(tx);
    ::close(rx);
  }
}

// On a socket with UDP_GRO on, a lone datagram goes out in its receive
// buffer, and the buffers kept datagrams hold outside the batch stay at
// most kBatch: past that a lone datagram is copied, and once the kept ones
// are let go of their buffers are freed and lending resumes. Every
// datagram stays as it was sent. Without UDP_GRO nothing is lent.
TEST(ReceiveBatch, BuffersKeptDatagramsHoldStayWithinTheBatchsOwn) {
  constexpr size_t kRound = 3 * ReceiveBatch::kBatch;
  struct Case {
    const char* name;
    bool gro;
    size_t run;      // datagrams per send, each of `size` bytes
    size_t size;
    bool keep;       // the datagrams are kept, not let go of at once
    size_t held_at_most;
  } cases[] = {
      {"lone datagrams let go of at once", true, 1, 1112, false, 1},
      {"lone datagrams kept", true, 1, 1112, true, ReceiveBatch::kBatch},
      {"lone large datagrams kept", true, 1, 8100, true, ReceiveBatch::kBatch},
      {"runs of large datagrams kept", true, 3, 8100, true, ReceiveBatch::kBatch},
      {"lone datagrams kept, UDP_GRO off", false, 1, 1112, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in to{}, from{};
    const int rx = bound_udp(to);
    const int tx = bound_udp(from);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    if (c.gro) {
      ASSERT_TRUE(enable_udp_gro(rx));
    }
    ReceiveBatch batch;
    std::vector<std::pair<Bytes, SharedBytes>> kept;
    size_t most = 0;
    uint8_t fill = 1;
    for (size_t k = 0; k < kRound; ++k, ++fill) {
      std::vector<Bytes> sent;
      for (size_t d = 0; d < c.run; ++d) sent.emplace_back(c.size, static_cast<uint8_t>(fill + d));
      ASSERT_TRUE(send_segmented(tx, to, sent));
      size_t got = 0;
      while (got < sent.size()) {
        const int n = batch.receive(rx);
        ASSERT_GT(n, 0);
        most = std::max(most, batch.held_buffers());
        for (int i = 0; i < n; ++i, ++got) {
          auto bytes = batch.take(static_cast<size_t>(i));
          ASSERT_TRUE(bytes);
          ASSERT_EQ(bytes->to_bytes(), sent.at(got));
          if (c.keep) kept.emplace_back(sent[got], std::move(*bytes));
        }
      }
    }
    EXPECT_LE(most, c.held_at_most);
    if (c.gro && c.keep) {
      EXPECT_EQ(most, ReceiveBatch::kBatch);
    }
    for (const auto& [want, have] : kept) EXPECT_EQ(have.to_bytes(), want);
    // Let go of, the pinned buffers are freed within a batch's receives.
    kept.clear();
    for (size_t k = 0; k <= ReceiveBatch::kBatch + 1; ++k) {
      const Bytes one(c.size, 0x77);
      ASSERT_TRUE(send_segmented(tx, to, {one}));
      ASSERT_EQ(batch.receive(rx), 1);
      ASSERT_EQ(batch.take(0)->to_bytes(), one);
    }
    EXPECT_LE(batch.held_buffers(), c.gro ? size_t{1} : size_t{0});
    ::close(tx);
    ::close(rx);
  }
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

// The loop ends on shutdown whether the signal comes before it starts,
// while it waits, or while a flood keeps it reading without a wait.
TEST(ZoriReceiveLoop, EndsOnShutdownWhereverItIs) {
  enum class When { BeforeStart, Waiting, Flooded };
  const struct {
    const char* name;
    When when;
  } rows[] = {{"before it starts", When::BeforeStart},
              {"while it waits", When::Waiting},
              {"while a flood keeps it reading", When::Flooded}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rt = testing::make_runtime(1);
    DispatchContext node = make_context(std::make_shared<RecordingEgress>());
    auto socket = loopback_socket(*rt);
    auto shutdown = std::make_shared<ShutdownSignal>();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(socket->local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<bool> stop_flood{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood;
    if (row.when == When::Flooded) {
      flood = std::thread([&] {
        const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
        const uint8_t junk = 0x55;
        while (!stop_flood.load()) {
          if (::sendto(tx, &junk, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1) ++sent;
        }
        ::close(tx);
      });
    }
    if (row.when == When::BeforeStart) shutdown->set();
    std::atomic<bool> ended{false};
    auto loop = spawn(*rt, [&, node, socket, shutdown]() -> asio::awaitable<void> {
      co_await zori_receive_loop(node, socket, shutdown);
      ended.store(true);
    });
    if (row.when == When::Waiting) {
      ASSERT_TRUE(testing::eventually([&] { return shutdown->waiters() > 0; }));
    }
    if (row.when == When::Flooded) {
      // Well past what one read takes: the loop is reading, not waiting.
      ASSERT_TRUE(testing::eventually([&] { return sent.load() > 20 * ReceiveBatch::kBatch; }));
    }
    shutdown->set();
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
    stop_flood.store(true);
    if (flood.joinable()) flood.join();
    rt->stop();
  }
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

asio::awaitable<void> run_until(DispatchContext node, std::shared_ptr<asio::ip::udp::socket> socket,
                                std::shared_ptr<const BatchGrants> grants,
                                std::function<bool()> done) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto loop = spawn(zori_receive_loop(std::move(node), socket, shutdown, std::move(grants)));
  // The bound only ends a failing test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < give_up) co_await yield_worker();
  shutdown->set();
  auto ended = co_await loop.join();
  EXPECT_TRUE(ended.ok());
}

// A reliable stream's grant leaves the receive loop as soon as a quarter of
// the stream's window was consumed since it was last granted, before the
// loop routes the next datagram of the same batch; the batch's other grants
// leave after it. Packets of 4,096 bytes count 4,184 against the 65,536-byte
// window, so the fourth completes a quarter (16,384 bytes). A grant that
// left with another stream's counts too: stream b's fourth packet is not
// due on its own after its first three were granted with a's quarter.
TEST(ZoriReceiveLoop, AGrantDueAtAQuarterOfTheWindowLeavesBeforeTheNextDatagram) {
  struct Case {
    std::string streams;  // one packet per letter, all in one batch: stream a or b
    std::vector<uint64_t> sent_before;  // grants out as each packet was gated
    uint64_t sent;
  };
  const Case cases[] = {
      {"aaa", {0, 0, 0}, 1},
      {"aaaaaa", {0, 0, 0, 0, 1, 1}, 2},
      {"aaaaaaaa", {0, 0, 0, 0, 1, 1, 1, 1}, 2},
      {"aaaaaaaaaaaa", {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, 3},
      {"bbbaaaaba", {0, 0, 0, 0, 0, 0, 0, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams);
    GrantWorld w;
    auto& rt = w.rt;
    auto& socket = w.socket;
    auto& peer_socket = w.peer_socket;
    auto& egress = w.egress;
    auto& node = w.node;
    auto& pair = w.pair;
    auto& ctx = w.ctx;
    auto& table = w.table;
    node.arms->install(0x0C00, std::make_shared<RecordingArm>());

    const asio::ip::udp::endpoint to = socket->local_endpoint();
    std::map<char, uint64_t> next_seq;
    for (const char stream : c.streams) {
      const uint64_t seq = next_seq[stream]++;
      const uint8_t flags = seq == 0 ? packet_flags::kOpenMarker | packet_flags::kReliable
                                     : packet_flags::kReliable;
      const StreamId id = stream == 'a' ? 0x0C00 : 0x2000;
      const Bytes datagram = pair.packet(0x0C00, {Bytes(4096, 0x5A)}, id, seq, flags);
      peer_socket->send_to(asio::buffer(datagram.data(), datagram.size()), to);
    }
    auto grants = std::make_shared<const BatchGrants>(BatchGrants{ctx, table});
    // One worker: the loop gates and queues each packet's grant without a
    // pause, so once every packet is gated and nothing waits, it is done.
    auto ran = rt->block_on(run_until(node, socket, grants, [&] {
      std::lock_guard lock(egress->mu);
      return egress->grants.size() == c.streams.size() && table->size() == 0;
    }));
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ctx->stats->window_packets.load(), c.sent);
    std::vector<uint64_t> before;
    for (const auto& g : egress->grants) before.push_back(g.grants_sent_before);
    EXPECT_EQ(before, c.sent_before);
  }
}

// A peer that sends the next datagrams of a transfer as soon as the frame
// of a given sequence reached the arm: they are in the socket before the
// loop reads it again, as while a transfer is under way.
class ChainedSender final : public FrameArm {
 public:
  ChainedSender(int fd, asio::ip::udp::endpoint to) : fd_(fd), to_(std::move(to)) {}
  void on_frame(const DispatchFrame& f) override {
    std::vector<Bytes> next;
    {
      std::lock_guard lock(mu_);
      ++frames_;
      auto it = next_.find(f.header.stream_seq);
      if (it == next_.end()) return;
      next = std::move(it->second);
      next_.erase(it);
    }
    for (const Bytes& d : next) send(d);
  }
  void after(uint64_t seq, std::vector<Bytes> datagrams) { next_[seq] = std::move(datagrams); }
  void send(const Bytes& d) const {
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, to_.data(), static_cast<socklen_t>(to_.size())),
              static_cast<ssize_t>(d.size()));
  }
  size_t frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  int fd_;
  asio::ip::udp::endpoint to_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<Bytes>> next_;
  size_t frames_ = 0;
};

// When a reliable stream's grant leaves the receive loop. Packets of 4,096
// bytes count 4,184 against the 65,536-byte window, so every fourth counted
// arrival completes a quarter, which starts the loop reading on for a
// transfer. While it reads on and finds datagrams, a grant below a quarter
// waits; it leaves with the next due grant, when an arrival opens or closes
// a gap, or when the reads come up empty, so the last datagram of a
// transfer is acknowledged without another behind it, and a flood that
// never lets the reads come up empty holds a grant for a batch's worth of
// datagrams at most. Without a transfer under way, a grant leaves at the
// end of its batch.
TEST(ZoriReceiveLoop, AReliableStreamsGrantWaitsWhileTheLoopReadsOnForATransfer) {
  struct Case {
    const char* name;
    std::vector<uint64_t> first;                              // in the socket at the start
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> after;  // sent once seq's frame is in
    std::vector<uint64_t> sent_before;  // grants out as each arrival was gated, in arrival order
    uint64_t sent;
    uint64_t small_from = UINT64_MAX;  // sequences from here carry 8 bytes, not 4,096
  };
  // A quarter of 4,096-byte packets, then a chain of 40 small ones that
  // never reach the next quarter.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> trickle;
  std::vector<uint64_t> trickle_sent = {0, 0, 0, 0};
  for (uint64_t seq = 3; seq < 43; ++seq) trickle.push_back({seq, {seq + 1}});
  for (uint64_t seq = 4; seq < 44; ++seq) trickle_sent.push_back(seq < 36 ? 1 : 2);
  const Case cases[] = {
      {"a quarter", {0, 1, 2, 3}, {{3, {4, 5, 6, 7}}}, {0, 0, 0, 0, 1, 1, 1, 1}, 2},
      {"below a quarter while the loop reads on", {0, 1, 2, 3}, {{3, {4}}, {4, {5}}, {5, {6}}},
       {0, 0, 0, 0, 1, 1, 1}, 2},
      {"drained, no transfer under way", {0}, {{0, {1}}}, {0, 1}, 2},
      {"a gap held, then filled", {0, 1, 2, 3}, {{3, {4}}, {4, {6, 5}}}, {0, 0, 0, 0, 1, 1, 2}, 3},
      {"the last datagram of a transfer", {0, 1, 2, 3}, {{3, {4}}, {4, {5}}}, {0, 0, 0, 0, 1, 1}, 2},
      {"a trickle below a quarter, read on for a batch's worth", {0, 1, 2, 3}, trickle, trickle_sent, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantWorld w;
    auto& rt = w.rt;
    auto& socket = w.socket;
    auto& peer_socket = w.peer_socket;
    auto& egress = w.egress;
    auto& node = w.node;
    auto& pair = w.pair;
    auto& ctx = w.ctx;
    auto& table = w.table;
    auto peer = std::make_shared<ChainedSender>(peer_socket->native_handle(), socket->local_endpoint());
    node.arms->install(0x0C00, peer);

    auto datagram = [&](uint64_t seq) {
      const uint8_t flags = seq == 0 ? packet_flags::kOpenMarker | packet_flags::kReliable
                                     : packet_flags::kReliable;
      return pair.packet(0x0C00, {Bytes(seq >= c.small_from ? 8 : 4096, 0x5A)}, 0x0C00, seq, flags);
    };
    size_t arrivals = c.first.size();
    for (const auto& [seq, next] : c.after) {
      std::vector<Bytes> datagrams;
      for (uint64_t s : next) datagrams.push_back(datagram(s));
      arrivals += next.size();
      peer->after(seq, std::move(datagrams));
    }
    for (uint64_t seq : c.first) peer->send(datagram(seq));
    auto grants = std::make_shared<const BatchGrants>(BatchGrants{ctx, table});
    // One worker: once every arrival is gated and delivered and nothing is
    // queued, the loop has sent what it will.
    auto ran = rt->block_on(run_until(node, socket, grants, [&] {
      std::lock_guard lock(egress->mu);
      return egress->grants.size() == arrivals && peer->frames() == arrivals && table->size() == 0;
    }));
    ASSERT_TRUE(ran.ok());
    std::vector<uint64_t> before;
    for (const auto& g : egress->grants) before.push_back(g.grants_sent_before);
    EXPECT_EQ(before, c.sent_before);
    EXPECT_EQ(ctx->stats->window_packets.load(), c.sent);
    // The last arrival's grant left after it: the end is acknowledged.
    ASSERT_FALSE(before.empty());
    EXPECT_GT(ctx->stats->window_packets.load(), before.back());
  }
}

// A receive of a whole batch on a runtime of several workers is opened
// ahead and still routed as each packet alone would be, in the order it
// came: a tampered packet, a second copy of one and a packet of a session
// the node does not hold are refused, and only they.
TEST(ZoriReceiveLoop, AWholeBatchOpenedAheadIsRoutedInOrder) {
  auto rt = testing::make_runtime(3);
  auto socket = loopback_socket(*rt);
  auto peer_socket = loopback_socket(*rt);
  auto egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  node.runtime = rt.get();
  SessionPair pair{kPeer};
  SessionPair stranger{0x7002};
  install_peer(node, kPeer, pair.ours, PeerAddr::udp(SocketAddr::v4_loopback(peer_socket->local_endpoint().port())));
  auto arm = std::make_shared<RecordingArm>();
  node.arms->install(0x0A01, arm);

  constexpr uint8_t kTampered = 5, kCopied = 8, kStranger = 12;
  const asio::ip::udp::endpoint to = socket->local_endpoint();
  std::vector<uint8_t> expected;
  Bytes last;
  constexpr size_t kSize = 2400;  // the batch is large enough for a worker's help
  static_assert(kSize * ReceiveBatch::kBatch >= OpenAhead::kMinBytes);
  for (uint8_t k = 0; k < ReceiveBatch::kBatch; ++k) {
    Bytes d = k == kStranger ? stranger.packet(0x0A01, {Bytes(kSize, k)}) : pair.packet(0x0A01, {Bytes(kSize, k)});
    if (k == kCopied + 1) d = last;  // the same packet again
    if (k == kTampered) d[d.size() - 1] ^= 1;
    if (k != kTampered && k != kCopied + 1 && k != kStranger) expected.push_back(k);
    last = d;
    peer_socket->send_to(asio::buffer(d.data(), d.size()), to);
  }
  auto ran = rt->block_on(run_until(node, socket, nullptr, [&] { return arm->size() >= expected.size(); }));
  ASSERT_TRUE(ran.ok());
  std::vector<uint8_t> got;
  for (const auto& f : arm->frames()) {
    ASSERT_EQ(f.events.size(), 1u);
    ASSERT_EQ(f.events[0].size(), kSize);
    got.push_back(f.events[0][0]);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace receive_loops_test
}  // namespace zev

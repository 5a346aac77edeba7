#include "core/compute/migration_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/rpc_test_support.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "wire/packet.h"
#include "wire/stream.h"

namespace zev {
namespace migration_sender_test {
namespace {

using inbound_test::LiveNode;
using rpc_test::UdpDropProxy;

// A message carrying its index in its first bytes, `size` bytes in all.
Bytes numbered_message(uint32_t index, size_t size) {
  Bytes m(size, static_cast<uint8_t>(index));
  std::memcpy(m.data(), &index, sizeof index);
  return m;
}

uint32_t message_index(const Bytes& m) {
  uint32_t index = 0;
  std::memcpy(&index, m.data(), sizeof index);
  return index;
}

// `a` sends to `b`, which records its 0x0500 frames, through a relay that
// can lose datagrams both ways.
class MigrationSenderLive : public inbound_test::LiveMeshTest {
 protected:
  void SetUp() override {
    a_ = &add_node();
    b_ = &add_node();
    proxy_ = std::make_unique<UdpDropProxy>(b_->node->local_addr());
    ASSERT_TRUE(proxy_->ok());
    auto connected = inbound_test::connect_live_node(*rt, *a_, *b_, PeerAddr::udp(proxy_->front()));
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    sender_ = std::make_shared<MigrationStreamSender>(a_->node, *rt);
  }
  void TearDown() override {
    sender_.reset();
    inbound_test::LiveMeshTest::TearDown();
    proxy_.reset();
  }
  // Every message `b` took, in arrival order, with each frame's header.
  std::vector<Bytes> received(std::vector<PacketHeader>* headers = nullptr) const {
    std::vector<Bytes> out;
    for (const auto& f : b_->arm->frames()) {
      if (f.header.subprotocol_id != subprotocol::kMigration) continue;
      if (headers) headers->push_back(f.header);
      for (const Bytes& e : f.events) out.push_back(e);
    }
    return out;
  }

  LiveNode* a_ = nullptr;
  LiveNode* b_ = nullptr;
  std::unique_ptr<UdpDropProxy> proxy_;
  std::shared_ptr<MigrationStreamSender> sender_;
};

// Lists given one after the other arrive whole and in order, one message a
// frame, although one datagram in eight is lost each way.
TEST_F(MigrationSenderLive, ListsArriveInOrderThroughALossyPath) {
  proxy_->set_loss_every(8);
  // Chunk-sized messages among small ones, as a snapshot and its answers.
  const size_t sizes[] = {7001, 12, 4096, 7001, 40};
  uint32_t next = 0;
  for (size_t list_length : {120, 1, 60}) {
    std::vector<Bytes> list;
    for (size_t i = 0; i < list_length; ++i, ++next) list.push_back(numbered_message(next, sizes[next % 5]));
    sender_->send(b_->id(), std::move(list));
  }
  ASSERT_TRUE(inbound_test::eventually([&] { return received().size() >= next; }, std::chrono::seconds(60)))
      << received().size() << " of " << next << " arrived, " << sender_->queued() << " still queued, "
      << proxy_->lost() << " datagrams lost";
  std::vector<PacketHeader> headers;
  const std::vector<Bytes> got = received(&headers);
  ASSERT_EQ(got.size(), next);
  for (uint32_t i = 0; i < next; ++i) {
    ASSERT_EQ(message_index(got[i]), i);
    EXPECT_EQ(got[i], numbered_message(i, sizes[i % 5]));
  }
  ASSERT_EQ(headers.size(), static_cast<size_t>(next));
  for (const PacketHeader& h : headers) {
    EXPECT_EQ(h.stream_id, kMigrationStream);
    EXPECT_NE(h.flags & packet_flags::kReliable, 0);
  }
  EXPECT_GT(proxy_->lost(), 0u);
  EXPECT_TRUE(inbound_test::eventually([&] { return sender_->queued() == 0; }));
}

// Numbered messages made one by one; a run cut short ends at `stop`.
class NumberedRun final : public MigrationMessageRun {
 public:
  NumberedRun(uint32_t first, uint32_t end, uint32_t stop) : next_(first), end_(end), stop_(stop) {}
  std::optional<SharedBytes> next() override {
    if (next_ >= end_ || next_ >= stop_) return std::nullopt;
    return SharedBytes::copy_of(numbered_message(next_++, 7001));
  }
  size_t remaining() const override { return end_ - next_; }

 private:
  uint32_t next_, end_, stop_;
};

// Runs among lists keep their place: their messages are made as they leave
// and arrive in order with the lists', and a run cut short holds nothing up.
TEST_F(MigrationSenderLive, RunsKeepTheirPlaceAmongLists) {
  proxy_->set_loss_every(16);
  sender_->send(b_->id(), {numbered_message(0, 12), numbered_message(1, 40)});
  sender_->send_run(b_->id(), std::make_shared<NumberedRun>(2, 90, 90));
  sender_->send(b_->id(), {numbered_message(90, 12)});
  // Cut short after 95: 95..99 are never made.
  sender_->send_run(b_->id(), std::make_shared<NumberedRun>(91, 100, 95));
  sender_->send(b_->id(), {numbered_message(95, 12)});
  ASSERT_TRUE(inbound_test::eventually([&] { return received().size() >= 96; }, std::chrono::seconds(60)))
      << received().size() << " arrived, " << sender_->queued() << " still queued";
  const std::vector<Bytes> got = received();
  ASSERT_EQ(got.size(), 96u);
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(message_index(got[i]), i);
  EXPECT_EQ(got[50].size(), 7001u);
  EXPECT_TRUE(inbound_test::eventually([&] { return sender_->queued() == 0; }));
}

// Messages for a peer without a session are let go, not retried forever.
TEST_F(MigrationSenderLive, APeerWithoutASessionLosesItsQueue) {
  sender_->send(0x7777, {numbered_message(1, 10), numbered_message(2, 10)});
  EXPECT_TRUE(inbound_test::eventually([&] { return sender_->queued() == 0; }));
  // The connected peer is still served afterwards.
  sender_->send(b_->id(), {numbered_message(3, 10)});
  ASSERT_TRUE(inbound_test::eventually([&] { return received().size() == 1; }));
  EXPECT_EQ(message_index(received()[0]), 3u);
}

struct GiveUpCase {
  const char* name;
  // Datagrams toward the receiver longer than this are lost while the path
  // is deaf; 0 loses them all, and a busy receiver's path loses nothing
  // with 0.
  size_t lost_above;
  bool reset_arrives;
  // The receiver is too busy to read its socket (its receive loop is held)
  // until the sender has sent the reset of its give-up.
  bool receiver_busy;
  // False: the sender marks nothing after its give-up (as a peer built
  // before it did), so only the receiver's realignment after the reset
  // lets the later messages through.
  bool sender_marks = true;
};

const GiveUpCase kGiveUpCases[] = {
    // The give-up's reset is lost with the data: the receiver still waits
    // for the given-up message.
    {"TheResetIsLostToo", 0, false, false},
    // Only the data is lost: the reset puts the receiver's cursor back to 0.
    {"TheResetArrives", 200, true, false},
    // The receiver reads the given-up message and then the reset, late.
    {"TheReceiverIsBusy", 0, true, true},
    // A busy receiver on a path that lost the message: only the reset comes.
    {"TheReceiverIsBusyAndTheMessageLost", 200, true, true},
    {"TheResetArrivesFromASenderThatMarksNothing", 200, true, false, false},
    {"TheReceiverIsBusyWithASenderThatMarksNothing", 0, true, true, false},
    {"TheReceiverIsBusyAndTheMessageLostWithASenderThatMarksNothing", 200, true, true, false},
};

// A sender's reliability that never marks a packet to realign its receiver.
class UnmarkedSends final : public StreamReliability {
 public:
  explicit UnmarkedSends(std::unique_ptr<StreamReliability> inner) : inner_(std::move(inner)) {}
  void on_send(RetainedPacketRef packet, MonoTime now) override { inner_->on_send(std::move(packet), now); }
  bool on_receive(uint64_t seq) override { return inner_->on_receive(seq); }
  bool is_reliable() const override { return inner_->is_reliable(); }
  std::optional<StreamNack> build_nack() const override { return inner_->build_nack(); }
  bool take_nack_pending() override { return inner_->take_nack_pending(); }
  std::vector<RetainedPacketRef> on_nack(const StreamNack& nack, MonoTime now) override {
    return inner_->on_nack(nack, now);
  }
  std::vector<RetainedPacketRef> poll_retransmits(MonoTime now, Nanos give_up_after) override {
    return inner_->poll_retransmits(now, give_up_after);
  }
  bool take_rto_exceeded() override { return inner_->take_rto_exceeded(); }
  uint64_t next_expected() const override { return inner_->next_expected(); }
  std::optional<uint64_t> highest_ack() const override { return inner_->highest_ack(); }
  std::optional<uint64_t> highest_abandoned() const override { return inner_->highest_abandoned(); }
  void on_ack(uint64_t ack, MonoTime now) override { inner_->on_ack(ack, now); }
  void on_ack_ranges(uint64_t ack, const std::vector<SeqRange>& ranges, MonoTime now) override {
    inner_->on_ack_ranges(ack, ranges, now);
  }
  std::vector<SeqRange> received_ranges(size_t max) const override { return inner_->received_ranges(max); }
  bool cwnd_allows_send() const override { return inner_->cwnd_allows_send(); }
  std::optional<uint64_t> available_window() const override { return inner_->available_window(); }
  bool has_unacked() const override { return inner_->has_unacked(); }
  void reset_receive() override { inner_->reset_receive(); }
  std::optional<uint64_t> receive_cursor() const override { return inner_->receive_cursor(); }
  void set_receive_cursor(uint64_t seq) override { inner_->set_receive_cursor(seq); }
  bool skip_to(uint64_t seq) override { return inner_->skip_to(seq); }
  bool has_held() const override { return inner_->has_held(); }
  std::string_view name() const override { return inner_->name(); }
  std::optional<uint64_t> reopen_marker() const override { return std::nullopt; }

 private:
  std::unique_ptr<StreamReliability> inner_;
};

// On a manual clock, `b` sends to `a`, which reaches `b` through a relay
// that can go deaf toward `a` for as long as `b` takes to give a message up.
class MigrationStreamGiveUp : public inbound_test::LiveMeshTest,
                              public ::testing::WithParamInterface<GiveUpCase> {
 protected:
  static constexpr size_t kMessageSize = 1000;

  void SetUp() override {
    NodeEnvironment env;
    env.clock = &clock_;
    for (int i = 0; i < 2; ++i) {
      nodes.push_back(inbound_test::start_live_node(*rt, 0x5A, nullptr, env));
      ASSERT_TRUE(nodes.back());
    }
    a_ = nodes[0].get();
    b_ = nodes[1].get();
    proxy_ = std::make_unique<UdpDropProxy>(b_->node->local_addr());
    ASSERT_TRUE(proxy_->ok());
    auto connected = inbound_test::connect_live_node(*rt, *a_, *b_, PeerAddr::udp(proxy_->front()));
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    sender_ = std::make_shared<MigrationStreamSender>(b_->node, *rt);
  }
  void TearDown() override {
    if (a_) a_->arm->release();
    sender_.reset();
    inbound_test::LiveMeshTest::TearDown();
    proxy_.reset();
  }
  std::vector<uint32_t> received() const {
    std::vector<uint32_t> out;
    for (const auto& f : a_->arm->frames()) {
      if (f.header.subprotocol_id != subprotocol::kMigration) continue;
      for (const Bytes& e : f.events) out.push_back(message_index(e));
    }
    return out;
  }
  // From here `b` marks nothing on its stream to `a` after a give-up.
  void stop_marking() {
    auto session = b_->node->sessions().session_of(a_->id());
    StreamRef s = session ? session->streams().get(kMigrationStream) : nullptr;
    ASSERT_TRUE(s);
    std::lock_guard lock(s->lock);
    s->reliability = std::make_unique<UnmarkedSends>(std::move(s->reliability));
  }
  // The highest sequence `b` gave up on its stream to `a`.
  std::optional<uint64_t> given_up() const {
    auto session = b_->node->sessions().session_of(a_->id());
    StreamRef s = session ? session->streams().get(kMigrationStream) : nullptr;
    if (!s) return std::nullopt;
    std::lock_guard lock(s->lock);
    return s->reliability->highest_abandoned();
  }
  // Moves the clock in small steps, letting the nodes' timers run, until
  // `done` holds or `limit` of clock time has passed.
  template <class Done>
  bool step_until(Done done, Duration limit) {
    const Instant end = clock_.now() + limit;
    while (!done()) {
      if (clock_.now() >= end) return false;
      clock_.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  ManualClock clock_;
  LiveNode* a_ = nullptr;
  LiveNode* b_ = nullptr;
  std::unique_ptr<UdpDropProxy> proxy_;
  std::shared_ptr<MigrationStreamSender> sender_;
};

// A message given up while its receiver heard nothing costs that message
// alone: the ones sent after it arrive, in order, whether or not the reset
// that announced the give-up got through.
TEST_P(MigrationStreamGiveUp, MessagesAfterAGivenUpOneArriveInOrder) {
  const GiveUpCase& c = GetParam();
  sender_->send(a_->id(), {numbered_message(0, kMessageSize)});
  ASSERT_TRUE(step_until([&] { return received().size() == 1; }, std::chrono::seconds(30)));
  if (!c.sender_marks) stop_marking();

  if (c.receiver_busy) {
    // The next frame `a` takes holds its receive loop: everything behind it
    // waits in the socket, unacknowledged.
    a_->arm->stall();
    ASSERT_TRUE(inbound_test::send_frame(*rt, *b_, a_->id(), 0x0000, {Bytes{1, 2, 3}}).ok());
    ASSERT_TRUE(inbound_test::eventually([&] { return a_->arm->stalled_frames() == 1; }));
  }
  if (c.lost_above != 0) {
    proxy_->set_dropping_larger_than(c.lost_above);
  } else if (!c.receiver_busy) {
    proxy_->set_dropping(true);
  }
  const Instant deaf_from = clock_.now();
  sender_->send(a_->id(), {numbered_message(1, kMessageSize)});
  ASSERT_TRUE(step_until([&] { return given_up().has_value(); }, std::chrono::seconds(60)));
  // A receiver deaf or busy for seconds is not given up on: only 20 s
  // without an acknowledgement are.
  EXPECT_GE(clock_.now() - deaf_from, std::chrono::seconds(20));
  // The reset pass follows the retransmit pass that gave up.
  const auto resets = [&] { return a_->egress_node->stream_control->stats->resets_received.load(); };
  if (c.receiver_busy) {
    const auto sent = [&] { return b_->egress_node->stream_control->stats->reset_frames.load(); };
    ASSERT_TRUE(step_until([&] { return sent() > 0; }, std::chrono::seconds(5)));
    a_->arm->release();
  }
  if (c.reset_arrives) {
    ASSERT_TRUE(step_until([&] { return resets() > 0; }, std::chrono::seconds(5)));
  }
  proxy_->set_dropping(false);
  proxy_->set_dropping_larger_than(0);
  EXPECT_EQ(resets() > 0, c.reset_arrives);

  std::vector<Bytes> after;
  for (uint32_t i = 2; i < 6; ++i) after.push_back(numbered_message(i, kMessageSize));
  sender_->send(a_->id(), std::move(after));
  // A busy receiver on a whole path read the given-up message before the
  // reset; every message after it arrives, in order, either way.
  const std::vector<uint32_t> want = c.receiver_busy && c.lost_above == 0
                                         ? std::vector<uint32_t>{0, 1, 2, 3, 4, 5}
                                         : std::vector<uint32_t>{0, 2, 3, 4, 5};
  EXPECT_TRUE(step_until([&] { return received().size() >= want.size(); }, std::chrono::seconds(30)))
      << received().size() << " messages arrived";
  EXPECT_EQ(received(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, MigrationStreamGiveUp, ::testing::ValuesIn(kGiveUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace migration_sender_test
}  // namespace zev

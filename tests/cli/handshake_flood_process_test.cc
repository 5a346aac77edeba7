// A stranger without the mesh key floods a real `up` with message 1s from
// one address, far past the node's handshake budget; genuine peers from
// another address still attach, each on its first message 1. The same
// through a real relay, the stranger's message 1s on channels of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/up_with_peers.h"
#include "core/relay/relay_client.h"
#include "core/zori/config.h"
#include "platform/hex.h"
#include "platform/log_capture.h"
#include "platform/random.h"
#include "support/runtime_support.h"
#include "support/sanitized_build.h"
#include "wire/packet_builder.h"
#include "wire/relay_frame.h"
#include "wire/routing_header.h"

namespace zev {
namespace handshake_flood_process_test {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kPskByte = 0x3c;
// About what one test thread keeps up on two loaded cores: some fifteen
// times the node's budget. A sanitized node and relay carry only a few
// thousand datagrams a second there; past that the kernel drops at their
// full buffers (the node's registration refreshes at the relay among them),
// so a sanitized build floods at three times the budget.
constexpr size_t kBatch = testing::sanitized_build() ? 6 : 30;  // sent together, once a millisecond
constexpr uint64_t kFloodPerSecond = kBatch * 1000;
constexpr size_t kAttaches = 3;
// Peers tried at most: one whose message 1 or 2 the kernel dropped at a
// full socket buffer says nothing of the budget, and another is tried.
constexpr size_t kMostTries = 3 * kAttaches;
constexpr char kRetrying[] = "zori routed handshake failed, retrying";

// Message 1s as a stranger without the key sends them: a routing header to
// the node, a handshake header and 56 random bytes, 142 bytes in all, from
// one address of a site other than the genuine peers'.
class Msg1Flood {
 public:
  // Straight to `to`, or, with `channels` set, through the relay at `to` on
  // that many channels the flood opens there to `target` first, each
  // datagram on the next.
  Msg1Flood(const SocketAddr& to, NodeId to_id, size_t channels = 0, const RelayRegistrationId& target = {}) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000101);  // 127.0.1.1
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
    to_.sin_family = AF_INET;
    std::memcpy(&to_.sin_addr.s_addr, to.ip.data(), 4);
    to_.sin_port = htons(to.port);
    std::vector<uint32_t> opened;
    for (size_t c = 0; ok_ && c < channels; ++c) {
      const auto channel = open_channel(target);
      ok_ = channel.has_value();
      if (channel) opened.push_back(*channel);
    }
    for (size_t i = 0; i < kBatch; ++i) {
      Bytes noise(56);
      random_bytes(MutableByteSpan(noise), "handshake flood: no random source");
      const RoutingHeader h = RoutingHeader::originate(0x5eed0000 + i, to_id, kHandshakeTtl);
      PacketBuilder b;
      SharedBytes d = write_handshake_packet(b, &h, noise);
      datagrams_.push_back(opened.empty() ? d.to_bytes() : wrap_relay_datagram(opened[i % opened.size()], d.span()));
    }
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Msg1Flood() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Msg1Flood(const Msg1Flood&) = delete;
  Msg1Flood& operator=(const Msg1Flood&) = delete;

  bool ok() const { return ok_; }
  size_t datagram_size() const { return datagrams_[0].size(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  // Open to `target` at the relay, its Opened awaited for at most 5 s.
  std::optional<uint32_t> open_channel(const RelayRegistrationId& target) {
    const Bytes open = BlindRelayMessage{BlindRelayMessage::Open{target}}.encode();
    if (::sendto(fd_, open.data(), open.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0) {
      return std::nullopt;
    }
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto reply = BlindRelayMessage::decode(ByteSpan(buf, static_cast<size_t>(n)));
    const auto* opened = reply ? std::get_if<BlindRelayMessage::Opened>(&reply->body) : nullptr;
    if (!opened) return std::nullopt;
    return opened->channel;
  }
  void run() {
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {datagrams_[i].data(), datagrams_[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to_;
      msgs[i].msg_hdr.msg_namelen = sizeof to_;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The sender's own pace: a batch each millisecond, none made up later.
    auto next = std::chrono::steady_clock::now();
    while (!done_) {
      const int n = ::sendmmsg(fd_, msgs.data(), kBatch, 0);
      if (n > 0) sent_ += static_cast<uint64_t>(n);
      next = std::max(next + 1ms, std::chrono::steady_clock::now() - 1ms);
      std::this_thread::sleep_until(next);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  sockaddr_in to_{};
  std::vector<Bytes> datagrams_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

static_assert(kFloodPerSecond > 2 * kMaxHandshakesPerSecond);

// Datagrams the kernel dropped at full receive buffers of the UDP sockets
// bound to `port` on loopback (the last column of /proc/net/udp).
uint64_t udp_drops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the column names
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, last;
    fields >> slot >> address;
    if (address != local) continue;
    for (std::string f; fields >> f;) last = f;
    drops += std::stoull(last);
  }
  return drops;
}

class HandshakeFloodProcess : public test::UpWithPeers {
 protected:
  HandshakeFloodProcess() : UpWithPeers(kPskByte) {}

  // Genuine peers with the node's defaults for their handshake (each
  // retries after a timeout as any peer does) attach one after another
  // until kAttaches did so sending at most `retries` message 1s again;
  // `path_of` opens each one's path to the node. One whose message 1 or 2
  // the kernel dropped at a full socket buffer (of the node, the relay at
  // `relay_port` or the peer) says nothing of the budget: another is tried.
  void attach_newcomers(const Msg1Flood& flood, size_t retries, uint16_t relay_port,
                        const std::function<std::optional<PeerAddr>(ZoriNode&)>& path_of) {
    size_t clean = 0;
    size_t tries = 0;
    while (clean < kAttaches && tries < kMostTries) {
      SCOPED_TRACE(tries);
      ++tries;
      auto node = peer();
      ASSERT_TRUE(node);
      const std::optional<PeerAddr> path = path_of(*node);
      ASSERT_TRUE(path);
      LogCapture logs;
      const auto drops = [&] {
        return udp_drops(up_addr_.port) + (relay_port != 0 ? udp_drops(relay_port) : 0) +
               udp_drops(node->local_addr().port);
      };
      const uint64_t drops_before = drops();
      auto r = rt_->block_on(node->connect_via(*path, up_key_, up_id_));
      ASSERT_TRUE(r.ok());
      // A peer that gave up retried as often as it may, so it too is
      // excused by a drop.
      const size_t retried = logs.count(kRetrying);
      if (drops() != drops_before && retried > retries) continue;
      EXPECT_TRUE(r->ok()) << r->error().message();
      EXPECT_LE(retried, retries);
      ++clean;
    }
    EXPECT_EQ(clean, kAttaches) << "the kernel dropped datagrams in every other attach";
    RecordProperty("tries", std::to_string(tries));
    RecordProperty("flood_sent", std::to_string(flood.sent()));
  }
};

// `up` taking joiners through a real `relay serve` as well.
class RelayedHandshakeFloodProcess : public HandshakeFloodProcess {
 protected:
  std::unique_ptr<test::ChildProcess> relay_;
  SocketAddr relay_addr_;

  std::vector<std::string> more_up_args() override {
    const std::string addr = start_relay(relay_);
    relay_addr_ = SocketAddr::parse(addr).value_or(SocketAddr{});
    return {"--enroll", "--no-port-mapping", "--relay", addr};
  }
  void TearDown() override {
    HandshakeFloodProcess::TearDown();
    if (relay_) stop(relay_);
  }
};

TEST_F(HandshakeFloodProcess, GenuinePeersAttachOnTheirFirstMessageOneUnderAFloodFromOneAddress) {
  Msg1Flood flood(up_addr_, up_id_);
  ASSERT_TRUE(flood.ok()) << "cannot bind 127.0.1.1";
  ASSERT_EQ(flood.datagram_size(), 142u);
  // The flood has sent a few times the node's whole budget before anyone
  // attaches, so that whatever it could spend is spent.
  ASSERT_TRUE(testing::eventually([&] { return flood.sent() >= 4 * kMaxHandshakesPerSecond; }, 30s));

  // One message 1 each: no attempt failed and was sent again.
  attach_newcomers(flood, 0, 0, [&](ZoriNode&) { return std::optional<PeerAddr>(PeerAddr::udp(up_addr_)); });
}

// A stranger without the mesh key opens four channels at the relay to the
// node's registration and floods message 1s through them; a newcomer that
// reaches the node only through that relay attaches on its first or second
// message 1, judged by its tries, not by time.
TEST_F(RelayedHandshakeFloodProcess, ARelayedNewcomerAttachesUnderAFloodThroughFourChannels) {
  ASSERT_EQ(up_ready_["enrollment"]["relay_state"], "registered") << up_ready_.dump();
  // The node registers at the relay under its entity key.
  const auto entity = hex_decode_array<32>(up_ready_.value("entity_id", ""));
  ASSERT_TRUE(entity.ok()) << up_ready_.dump();
  const RelayRegistrationId target = registration_id(entity.value());
  Msg1Flood flood(relay_addr_, up_id_, 4, target);
  ASSERT_TRUE(flood.ok()) << "cannot bind 127.0.1.1 or open four channels at the relay";
  ASSERT_TRUE(testing::eventually([&] { return flood.sent() >= 4 * kMaxHandshakesPerSecond; }, 30s));

  // Its first message 1, or its second after one handshake timeout.
  std::vector<std::shared_ptr<BlindRelayClient>> clients;
  attach_newcomers(flood, 1, relay_addr_.port, [&](ZoriNode& node) -> std::optional<PeerAddr> {
    clients.push_back(RelayClients::of_node(node, *rt_).get_or_create(relay_addr_));
    auto channel = rt_->block_on(clients.back()->open(target));
    EXPECT_TRUE(channel.ok() && channel->ok()) << (channel.ok() ? channel->error().message() : "");
    if (!channel.ok() || !channel->ok()) return std::nullopt;
    return PeerAddr::relayed(relay_addr_, **channel);
  });
}

}  // namespace
}  // namespace handshake_flood_process_test
}  // namespace zev

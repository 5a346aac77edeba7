/*
 * Runs the NAT-PMP client against two kinds of gateway: a scripted UDP responder on loopback, and
 * miniupnpd inside the network namespace lab. The fixture drives the client's coroutines on a
 * runtime, while the responder records requests and answers from its own thread. Tests queue a
 * reply before the call that will use it, then compare the result and the bytes sent. A probe has
 * to succeed before an install, because it supplies the external address. Timeouts on loopback run
 * on a manual clock; the lab tests use real time.
 */
#include "core/natmap/nat_pmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "tests/core/natmap/gateway_lab_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::eventually;

// A NAT-PMP gateway on its own loopback address (port 5351 is fixed, so
// every test takes another 127.0.53.x). Each request is answered with the
// next scripted reply; an empty optional leaves it unanswered.
class FakeGateway {
 public:
  // A failed socket or bind is only remembered in bound_, because a constructor cannot skip a
  // test; the test does that through NEED_GATEWAY.
  explicit FakeGateway(uint8_t last_octet) : addr_{127, 0, 53, last_octet} {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kNatPmpPort);
    std::memcpy(&sa.sin_addr, addr_.data(), 4);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Started last, in the constructor body, when the mutex and queues declared after thread_
    // already exist.
    if (bound_) thread_ = std::thread([this] { loop(); });
  }
  // The thread must end before the descriptor is closed, or loop() could poll a closed or reused
  // number. Joining takes at most about one 20 ms poll.
  ~FakeGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool bound() const { return bound_; }
  const ByteArray<4>& addr() const { return addr_; }

  // Replies are used up in order, one per request, and an empty optional takes its turn too. Queue
  // the reply before starting the call, since a request that finds the queue empty gets no answer
  // later.
  void script(std::optional<Bytes> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy made under the lock, so a test can inspect it while the thread goes on
  // recording.
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t request_count() const { return requests().size(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no datagram arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::optional<Bytes> reply;
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a client call that has received its answer will
        // find its request in requests().
        requests_.emplace_back(buf, buf + n);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      // An optional holding zero bytes still sends an empty datagram, unlike an empty optional,
      // which sends nothing. The removal test needs both. The lock is already released here.
      if (reply) sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  ByteArray<4> addr_;
  int fd_ = -1;
  bool bound_ = false;
  // Written by the destructor's thread and read by loop() without the mutex, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<std::optional<Bytes>> replies_;
  std::vector<Bytes> requests_;
};

// Builds the 12-byte reply to an address request, with the result code in bytes 2 and 3, high byte
// first. The address is present even with an error code, so a refusal is not caused by a short
// reply.
Bytes address_reply(uint16_t code, ByteArray<4> ip = {11, 22, 33, 1}) {
  return {0, 128, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 1, 0,
          ip[0], ip[1], ip[2], ip[3]};
}

// Builds the 16-byte mapping reply. The internal port is fixed at 4000 (0x0fa0), the port the
// tests install. For example, external port 40001 becomes 0x9c, 0x41 and lifetime 120 becomes 0,
// 0, 0, 120.
Bytes mapping_reply(uint8_t opcode, uint16_t code, uint16_t external_port, uint32_t lifetime) {
  return {0,
          opcode,
          static_cast<uint8_t>(code >> 8),
          static_cast<uint8_t>(code),
          0, 0, 1, 0,
          0x0f, 0xa0,
          static_cast<uint8_t>(external_port >> 8),
          static_cast<uint8_t>(external_port),
          static_cast<uint8_t>(lifetime >> 24),
          static_cast<uint8_t>(lifetime >> 16),
          static_cast<uint8_t>(lifetime >> 8),
          static_cast<uint8_t>(lifetime)};
}

struct NatPmpTest : ::testing::Test {
  // A member rather than a local so that the lab tests can drop it and make another one inside the
  // LAN namespace.
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);

  std::string probe(NatPmp& c) {
    // Capturing by reference works because block_on waits for the coroutine to end. The outer
    // result belongs to block_on, and the inner one, read through it, is the client's.
    auto r = rt->block_on([&]() -> asio::awaitable<Status<PortMapError>> { co_return co_await c.probe(); });
    return r->ok() ? "ok" : r->error().message();
  }
  PortMapResult install(NatPmp& c, uint16_t port, Duration ttl) {
    auto r = rt->block_on(
        [&]() -> asio::awaitable<PortMapResult> { co_return co_await c.install(port, ttl); });
    return std::move(*r);
  }
  void remove(NatPmp& c, PortMapping m) {
    auto r = rt->block_on([&]() -> asio::awaitable<void> { co_await c.remove(m); });
    ASSERT_TRUE(r.ok());
  }
};

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test continue.
#define NEED_GATEWAY(gw) \
  if (!(gw).bound()) GTEST_SKIP() << "cannot bind a loopback address at port 5351"

TEST_F(NatPmpTest, ProbeLearnsTheExternalAddressAndJudgesReplies) {
  FakeGateway gw(1);
  NEED_GATEWAY(gw);
  struct Case {
    const char* name;
    Bytes reply;
    std::string result;
  } cases[] = {
      {"malformed: 11 bytes", Bytes(11, 0), "transport: malformed NAT-PMP response"},
      {"malformed: version 1", [] { Bytes b = address_reply(0); b[0] = 1; return b; }(),
       "transport: malformed NAT-PMP response"},
      {"mapping reply of 12 bytes", Bytes{0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       "transport: malformed NAT-PMP response"},
      {"mapping reply", mapping_reply(129, 0, 4000, 60), "transport: unexpected NAT-PMP response opcode"},
      {"code 2", address_reply(2), "refused: not-authorized"},
      {"code 9", address_reply(9), "refused: unknown"},
      {"success", address_reply(0), "ok"},
  };
  // One client serves all the cases, so success must stay last: an earlier one would fill the
  // address cache and break the check that failed probes leave it empty.
  NatPmp client(gw.addr(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.script(c.reply);
    EXPECT_EQ(probe(client), c.result);
    // Refused and broken probes never fill the cache.
    EXPECT_EQ(client.external_address().has_value(), c.result == "ok");
  }
  // An address request is just version 0 and opcode 0.
  EXPECT_EQ(gw.requests().back(), (Bytes{0, 0}));
  // A later failure keeps the learned address.
  gw.script(address_reply(3));
  EXPECT_EQ(probe(client), "refused: network-failure");
  EXPECT_EQ(client.external_address(), (ByteArray<4>{11, 22, 33, 1}));
}

TEST_F(NatPmpTest, InstallAsksForTheTtlAndUsesTheGrantedReply) {
  FakeGateway gw(2);
  NEED_GATEWAY(gw);
  NatPmp client(gw.addr(), false);
  // Address ending in 7 differs from the helper's default, so the mapping below can match only if
  // it took its address from this probe.
  gw.script(address_reply(0, {11, 22, 33, 7}));
  ASSERT_EQ(probe(client), "ok");
  // The gateway grants another port and a shorter lifetime than asked.
  gw.script(mapping_reply(129, 0, 40001, 120));
  auto m = install(client, 4000, seconds(3600));
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Lifetime 120 and port 40001 come from the reply, not from the request for 3600 seconds and
  // port 4000. The address comes from the probe, since a mapping reply carries none.
  EXPECT_EQ(*m, (PortMapping{seconds(120), SocketAddr::v4({11, 22, 33, 7}, 40001), 4000,
                             PortMapProtocol::NatPmp}));
  // The client suggests the internal port as the external one, so 4000 (0x0fa0) appears twice,
  // followed by 3600 (0x0e10).
  EXPECT_EQ(gw.requests().back(), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0x0f, 0xa0, 0, 0, 0x0e, 0x10}));

  // Renew asks for what was granted.
  gw.script(mapping_reply(129, 0, 40001, 120));
  auto r = rt->block_on([&]() -> asio::awaitable<PortMapResult> { co_return co_await client.renew(*m); });
  ASSERT_TRUE(r->ok());
  // The lifetime is the granted 120 seconds, but the suggested external port is again 4000, not
  // the granted 40001.
  EXPECT_EQ(gw.requests().back(), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0x0f, 0xa0, 0, 0, 0, 120}));

  // A lifetime past u32 is capped.
  gw.script(mapping_reply(129, 0, 40001, 4294967295u));
  ASSERT_TRUE(install(client, 4000, seconds(5'000'000'000LL)).ok());
  EXPECT_EQ(gw.requests().back(), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0x0f, 0xa0, 0xff, 0xff, 0xff, 0xff}));
}

TEST_F(NatPmpTest, InstallRefusalsAndBrokenReplies) {
  FakeGateway gw(3);
  NEED_GATEWAY(gw);
  struct Case {
    const char* name;
    bool tcp;
    Bytes reply;
    std::string result;
  } cases[] = {
      {"udp client, tcp reply", false, mapping_reply(130, 0, 4000, 60),
       "transport: unexpected NAT-PMP response opcode"},
      // The opcode is judged before the result code.
      {"udp client, tcp reply with code 2", false, mapping_reply(130, 2, 4000, 60),
       "transport: unexpected NAT-PMP response opcode"},
      {"address reply", false, address_reply(0), "transport: unexpected NAT-PMP response opcode"},
      {"mapping reply of 15 bytes", false, [] { Bytes b = mapping_reply(129, 0, 1, 1); b.pop_back(); return b; }(),
       "transport: malformed NAT-PMP response"},
      {"code 2", false, mapping_reply(129, 2, 0, 0), "refused: not-authorized"},
      {"code 4", false, mapping_reply(129, 4, 0, 0), "refused: out-of-resources"},
      {"code 9", false, mapping_reply(129, 9, 0, 0), "refused: unknown"},
      {"tcp client, tcp reply", true, mapping_reply(130, 0, 443, 60), "ok"},
      {"tcp client, udp reply", true, mapping_reply(129, 0, 443, 60),
       "transport: unexpected NAT-PMP response opcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The protocol is fixed at construction, so each case gets its own client, and that client
    // needs its own successful probe before install will send anything.
    NatPmp client(gw.addr(), c.tcp);
    gw.script(address_reply(0));
    ASSERT_EQ(probe(client), "ok");
    gw.script(c.reply);
    auto m = install(client, 4000, seconds(60));
    EXPECT_EQ(m.ok() ? "ok" : m.error().message(), c.result);
    // Holds for the failing cases too: the request has opcode 1 for UDP or 2 for TCP, and the
    // matching reply adds 128, giving 129 or 130.
    EXPECT_EQ(gw.requests().back()[1], c.tcp ? 2 : 1);
  }
}

TEST_F(NatPmpTest, InstallRefusesWithoutTrafficWhenItCouldNotPublish) {
  FakeGateway gw(4);
  NEED_GATEWAY(gw);
  NatPmp client(gw.addr(), false);
  // 999 ms is 0 whole seconds, and a lifetime of 0 means deletion in NAT-PMP. No probe has been
  // made yet, so this error also shows that the lifetime is checked before the address cache.
  auto zero = install(client, 4000, milliseconds(999));
  EXPECT_EQ(zero.error().message(),
            "transport: NAT-PMP install with ttl=0 would unmap; caller must supply a non-zero lifetime");
  // After a refused probe the cache is empty: asking the gateway would leave
  // a mapping nobody publishes or removes.
  gw.script(address_reply(2));
  EXPECT_EQ(probe(client), "refused: not-authorized");
  // Counted after the refused probe, so an equal count later proves that install sent nothing.
  const size_t sent = gw.request_count();
  auto early = install(client, 4000, seconds(60));
  EXPECT_EQ(early.error().message(),
            "transport: NAT-PMP install called before successful probe \u2014 external address cache empty, "
            "refusing to publish gateway's private IP as external");
  EXPECT_EQ(gw.request_count(), sent);
}

TEST_F(NatPmpTest, SilentGatewayTimesOutAtOneSecond) {
  FakeGateway gw(5);
  NEED_GATEWAY(gw);
  // Time stands still until the test advances it, so the one-second limit is checked to the
  // millisecond without waiting for it.
  ManualClock clock;
  NatPmp client(gw.addr(), false, clock);
  auto task = spawn(*rt, [&]() -> asio::awaitable<std::string> {
    auto r = co_await client.probe();
    co_return r.ok() ? std::string("ok") : r.error().message();
  });
  // Both conditions matter: the request must be out and the timer registered. Advancing the clock
  // before the client sleeps would leave its full second still to run.
  ASSERT_TRUE(eventually([&] { return gw.request_count() == 1 && clock.sleepers() == 1; }));
  clock.advance(milliseconds(999));
  // A sleeper still pending at 999 ms shows that the timer has not fired; one more millisecond
  // makes the full 1000.
  ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(1000)));
  EXPECT_FALSE(task.is_finished());
  clock.advance(milliseconds(1));
  auto r = task.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "timeout");
}

TEST_F(NatPmpTest, RemoveSendsTheDeletionAndWarnsOnlyOnTrouble) {
  FakeGateway gw(6);
  NEED_GATEWAY(gw);
  ManualClock clock;
  NatPmp client(gw.addr(), false, clock);
  // External port 40001 must not appear in the deletion request, which names a mapping by its
  // internal port.
  const PortMapping m{seconds(120), SocketAddr::v4({11, 22, 33, 1}, 40001), 4000, PortMapProtocol::NatPmp};
  struct Case {
    const char* name;
    std::optional<Bytes> reply;
    std::string warning;  // empty: none
    std::string field;
  } cases[] = {
      {"acknowledged", mapping_reply(129, 0, 0, 0), "", ""},
      {"three bytes", Bytes{0, 129, 0}, "", ""},
      {"empty datagram", Bytes{}, "NAT-PMP remove: empty response from gateway", ""},
      {"non-zero code", mapping_reply(129, 2, 0, 0), "NAT-PMP remove: gateway returned non-zero result code",
       "2"},
      {"no answer", std::nullopt,
       "NAT-PMP remove: gateway did not ack within 200 ms \u2014 mapping may still be live", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    gw.script(c.reply);
    // The gateway is shared by all cases, so its count keeps growing and each case waits for one
    // request more than before.
    const size_t before = gw.request_count();
    auto task = spawn(*rt, [&]() -> asio::awaitable<void> { co_await client.remove(m); });
    ASSERT_TRUE(eventually([&] { return gw.request_count() == before + 1; }));
    // Only the unanswered case needs the clock moved. After 199 ms the removal must still be
    // waiting, and the next millisecond reaches the 200 ms limit.
    if (!c.reply) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(5000)));
      clock.advance(milliseconds(199));
      ASSERT_TRUE(clock.wait_for_sleepers(1, milliseconds(1000)));
      EXPECT_FALSE(task.is_finished());
      clock.advance(milliseconds(1));
    }
    // Removal returns normally in the troubled cases too; trouble shows in the log alone.
    ASSERT_TRUE(task.blocking_join().ok());
    // Internal port 4000 with external port 0 and lifetime 0 is the deletion form.
    EXPECT_EQ(gw.requests().back(), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0, 0, 0, 0, 0, 0}));
    auto records = logs.records();
    std::vector<CapturedLog> warns;
    for (auto& r : records) {
      // Other levels are ignored, so extra debug or info records do not fail the test.
      if (r.level == LogLevel::Warn) warns.push_back(r);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, c.warning);
    EXPECT_EQ(warns[0].field("internal_port"), "4000");
    if (!c.field.empty()) {
      EXPECT_EQ(warns[0].field("result_code"), c.field);
    }
  }
}

// Against Debian's miniupnpd in network namespaces.
struct NatPmpLabTest : NatPmpTest {
  // Skipping in SetUp keeps the test body from running, so the bodies can build a lab without
  // asking again.
  void SetUp() override {
    if (auto why = testing::GatewayLab::unavailable()) GTEST_SKIP() << "gateway lab: " << *why;
  }
};

TEST_F(NatPmpLabTest, ProbeInstallRenewRemoveAgainstMiniupnpd) {
  // The runtime must be made inside the LAN: its threads inherit the namespace.
  rt.reset();
  testing::GatewayLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.enter_lan());
  rt = testing::make_runtime(2);
  NatPmp client({10, 77, 1, 1}, false);
  ASSERT_EQ(probe(client), "ok");
  EXPECT_EQ(client.external_address(), (ByteArray<4>{11, 22, 33, 1}));
  auto m = install(client, 4000, seconds(3600));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->external.ip_string(), "11.22.33.1");
  EXPECT_EQ(m->internal_port, 4000);

  // A datagram from the WAN to the mapped port reaches port 4000 in the LAN.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4000);
  // Bound before the WAN side sends, so the kernel can queue the datagram until it is read. The
  // calling thread has entered the LAN, so the socket belongs to that namespace.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  lab.run_in(lab.wan(), "echo -n over-nat-pmp | socat -u - UDP4-SENDTO:" + m->external.to_string());
  pollfd p{fd, POLLIN, 0};
  // Waits up to five seconds of real time, so a missing forward fails the test instead of blocking
  // it in recv.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[64] = {};
  const ssize_t got = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), "over-nat-pmp");
  close(fd);

  // natpmpc sees the same mapping from the LAN side: asking for it again
  // returns the same external port.
  const std::string listed =
      lab.run_in(lab.lan(), "natpmpc -g 10.77.1.1 -a 4000 " + std::to_string(m->external.port) + " udp 3600");
  EXPECT_NE(listed.find("Mapped public port " + std::to_string(m->external.port) + " protocol UDP to local port 4000"),
            std::string::npos)
      << listed;

  // Repeated renews keep one mapping on one port.
  for (int i = 0; i < 3; ++i) {
    // Passes the first mapping each time, not the one just returned, so all three renewals ask for
    // the same thing.
    auto r = rt->block_on([&]() -> asio::awaitable<PortMapResult> { co_return co_await client.renew(*m); });
    ASSERT_TRUE(r->ok()) << r->error().message();
    EXPECT_EQ((*r)->external, m->external);
  }
  const std::string rules = lab.run_in(lab.gateway(), "nft list chain inet filter prerouting_miniupnpd");
  size_t dnats = 0;
  // Counts the forwarding rules by their dnat keyword; a renewal that added a rule instead of
  // refreshing it would give more than one.
  for (size_t at = rules.find("dnat"); at != std::string::npos; at = rules.find("dnat", at + 1)) ++dnats;
  EXPECT_EQ(dnats, 1u) << rules;

  // Capture starts just before the removal, so an empty log speaks for that call alone.
  LogCapture logs;
  remove(client, *m);
  EXPECT_EQ(logs.size(), 0u);
  const std::string after = lab.run_in(lab.gateway(), "nft list chain inet filter prerouting_miniupnpd");
  EXPECT_EQ(after.find("dnat"), std::string::npos) << after;
  // The lab is a local and would be destroyed before the fixture's runtime, so the runtime is
  // stopped and dropped first, while its namespace is still in place.
  rt->stop();
  rt.reset();
}

TEST_F(NatPmpLabTest, PermissionRulesAndNatPmpOff) {
  rt.reset();
  testing::GatewayLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.enter_lan());
  rt = testing::make_runtime(2);
  NatPmp client({10, 77, 1, 1}, false);
  ASSERT_EQ(probe(client), "ok");
  // Port 80 is outside the allowed internal range. miniupnpd walks every
  // external port against its rules before it answers, far past our second.
  auto denied = install(client, 80, seconds(600));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "timeout");
  // A timeout tells the client nothing about what the gateway did, so the rules are read to
  // confirm that no forward was made.
  const std::string rules = lab.run_in(lab.gateway(), "nft list chain inet filter prerouting_miniupnpd");
  EXPECT_EQ(rules.find("dnat"), std::string::npos) << rules;

  testing::GatewayLabOptions off;
  off.nat_pmp = false;
  ASSERT_TRUE(lab.restart(off)) << lab.error();
  NatPmp fresh({10, 77, 1, 1}, false);
  const std::string r = probe(fresh);
  // With the service off, the probe may go unanswered or the closed port may be reported as a
  // socket error, so both outcomes are accepted.
  EXPECT_TRUE(r == "timeout" || r.rfind("transport: ", 0) == 0) << r;
  rt->stop();
  rt.reset();
}

}  // namespace
}  // namespace zev

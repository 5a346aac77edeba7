/*
 * Sends three packets through send_ordered_packets over real loopback sockets, once bare and once
 * behind a routing header. It then checks the sent count, the stream's credit and the bytes that
 * arrive. Each case gets a fresh stream but shares the sockets, so it must read everything it sent
 * before the next one starts.
 */
#include "core/zori/egress/ordered_send.h"

#include <gtest/gtest.h>

#include "egress_test_support.h"

namespace zev {
namespace {

using namespace egress_test;

// Three answers whose second cannot be sent (over the largest UDP
// datagram): the third still goes, after the first, and two are counted;
// the second's charge goes back to its stream, the others' stay taken.
TEST(OrderedSend, AFailedPacketDoesNotStopTheOnesAfterIt) {
  auto rt = make_runtime();
  ManualClock clock;
  auto socket = bind_loopback(*rt);
  auto peer = bind_loopback(*rt);
  Transport transport(socket, std::make_shared<RelayTunnels>(), clock);
  const PeerAddr path = PeerAddr::udp(local_addr(*peer));
  struct Case {
    const char* name;
    std::optional<RoutingHeader> route;
  };
  const Case cases[] = {
      {"bare", std::nullopt},
      {"routed", RoutingHeader::originate(0x1234, 0x5678, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = std::make_shared<SessionStreams>(1, false, clock);
    StreamRef stream = streams->control_stream(0x0A00);
    std::vector<OrderedPacket> packets;
    // Distinct fill bytes tell the packets apart on arrival.
    const Bytes sizes[] = {Bytes(10, 1), Bytes(70000, 2), Bytes(20, 3)};
    for (size_t i = 0; i < 3; ++i) {
      OrderedPacket p{SharedBytes::copy_of(sizes[i]), std::nullopt};
      // The charge is taken by hand, and the guard gets the same 100 to give back if its packet is
      // not sent.
      charge_control_credit(*stream, 100);
      const uint64_t seq = stream->next_send_seq.fetch_add(1);
      p.credit.emplace(streams, 0x0A00, stream->serial, seq, 100);
      packets.push_back(std::move(p));
    }
    ASSERT_EQ(stream->credit.load(), 65536u - 300);
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    ASSERT_TRUE(rt->block_on(send_ordered_packets(transport, path, c.route, std::move(packets), sent))
                    .ok());
    EXPECT_EQ(sent->load(), 2u);
    // 65536 - 300 = 65236 before the send; the failed packet returns its 100, leaving 65336.
    EXPECT_EQ(stream->credit.load(), 65536u - 200);
    const size_t header = c.route ? kRoutingHeaderSize : 0;
    for (uint8_t fill : {uint8_t{1}, uint8_t{3}}) {
      auto got = receive(*peer);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->bytes.size(), header + (fill == 1 ? 10u : 20u));
      // The payload follows any header, so the last byte identifies the packet in both cases.
      EXPECT_EQ(got->bytes.back(), fill);
      if (c.route) {
        const auto encoded = c.route->encode();
        EXPECT_EQ(Bytes(got->bytes.begin(), got->bytes.begin() + kRoutingHeaderSize),
                  Bytes(encoded.begin(), encoded.end()));
      }
    }
    // Nothing of the oversized packet arrives, not even a truncated part.
    EXPECT_FALSE(receive(*peer, std::chrono::milliseconds(50)));
  }
}

}  // namespace
}  // namespace zev

#include "core/zori/inbound/open_ahead.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/zori/inbound/inbound_test_support.h"
#include "core/zori/peer_session.h"
#include "wire/session_cipher.h"

namespace zev {
namespace open_ahead_test {
namespace {

using namespace inbound_test;

// Sealed packets of one peer's session, each with what opening it must
// leave in place.
struct Sealed {
  OnePeerNode world{{0x0A01}};
  std::vector<Bytes> datagrams;
  std::vector<Bytes> plaintexts;

  // Packets of `size` bytes and one more each; kHelped such packets are a
  // batch large enough for a worker's help.
  static constexpr size_t kHelpedSize = 8000;
  static constexpr size_t kHelped = std::max(OpenAhead::kMinPackets, OpenAhead::kMinBytes / kHelpedSize + 1);

  Sealed(size_t count, const std::set<size_t>& tampered, size_t size = kHelpedSize) {
    for (size_t k = 0; k < count; ++k) {
      Bytes d = world.pair.packet(0x0A01, {Bytes(size + k, static_cast<uint8_t>(k))});
      auto plain = open_packet_copy(world.session->rx(), world.session->nonce_prefix(), header(d).nonce_counter,
                                    associated_data(header(d)), ByteSpan(d).subspan(kPacketHeaderSize));
      EXPECT_TRUE(plain.ok());
      plaintexts.push_back(plain.ok() ? *plain : Bytes());
      if (tampered.contains(k)) d[d.size() - 1] ^= 1;
      datagrams.push_back(std::move(d));
    }
  }
  static PacketHeader header(const Bytes& d) { return *PacketHeader::parse(d); }
  MutableByteSpan payload(size_t k) { return MutableByteSpan(datagrams[k]).subspan(kPacketHeaderSize); }
  bool add_all(OpenAhead& open) {
    bool all = true;
    for (size_t k = 0; k < datagrams.size(); ++k) all = open.add(world.session, header(datagrams[k]), payload(k)) && all;
    return all;
  }
  bool untouched(size_t k, const Bytes& before) const { return datagrams[k] == before; }
};

// Every packet opens once, in place, whichever thread takes it: a good one
// leaves its plaintext, a tampered one is refused; the loop gets them in
// order. A batch holds at most one receive's packets.
TEST(OpenAhead, EachPacketOpensOnceWhicheverThreadTakesIt) {
  struct Case {
    size_t count;
    std::set<size_t> tampered;
    bool worker;
  };
  const Case cases[] = {
      {1, {}, false},
      {Sealed::kHelped, {}, false},
      {Sealed::kHelped, {0}, true},
      {OpenAhead::kMaxPackets, {0, 31, OpenAhead::kMaxPackets - 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.worker ? " with a worker" : " alone"));
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread worker;
    if (c.worker) worker = std::thread([&] { io.run(); });
    {
      Sealed s(c.count, c.tampered);
      OpenAhead open(c.worker ? &io : nullptr);
      ASSERT_TRUE(s.add_all(open));
      EXPECT_EQ(open.size(), c.count);
      open.begin();
      for (size_t k = 0; k < c.count; ++k) {
        const OpenedAhead got = open.wait(k);
        EXPECT_EQ(got.payload, s.payload(k).data());
        EXPECT_EQ(got.session, s.world.session.get());
        EXPECT_EQ(got.ok, !c.tampered.contains(k)) << k;
        if (got.ok) {
          EXPECT_TRUE(std::equal(s.plaintexts[k].begin(), s.plaintexts[k].end(), s.payload(k).begin())) << k;
        }
      }
      open.end();
      EXPECT_EQ(open.size(), 0u);
    }
    work.reset();
    if (worker.joinable()) worker.join();
  }
  Sealed s(OpenAhead::kMaxPackets + 1, {}, 100);
  OpenAhead open(nullptr);
  EXPECT_FALSE(s.add_all(open));
  EXPECT_EQ(open.size(), OpenAhead::kMaxPackets);
}

// A worker that runs after its batch ended, or after the loop moved on to
// the next one, opens nothing; nor does anything open a batch that ends
// before its packets are taken.
TEST(OpenAhead, AWorkerThatComesLateTouchesNothing) {
  asio::io_context io;  // run by hand: each worker comes when the test says
  auto poll = [&] {
    io.restart();
    return io.poll();
  };
  constexpr size_t kHelped = Sealed::kHelped;
  Sealed first(kHelped, {});
  Sealed second(kHelped, {});
  Sealed small(kHelped, {}, 100);
  const std::vector<Bytes> sealed_second = second.datagrams;
  OpenAhead open(&io);

  ASSERT_TRUE(first.add_all(open));
  open.begin();
  for (size_t k = 0; k < kHelped; ++k) EXPECT_TRUE(open.wait(k).ok);
  open.end();
  ASSERT_TRUE(second.add_all(open));
  EXPECT_EQ(poll(), 1u);  // the first batch's worker, late
  for (size_t k = 0; k < kHelped; ++k) EXPECT_TRUE(second.untouched(k, sealed_second[k])) << k;

  // Begun and ended untaken: its worker comes after and finds nothing.
  open.begin();
  open.end();
  EXPECT_EQ(poll(), 1u);
  for (size_t k = 0; k < kHelped; ++k) EXPECT_TRUE(second.untouched(k, sealed_second[k])) << k;

  // A batch of small packets calls no worker.
  ASSERT_TRUE(small.add_all(open));
  open.begin();
  EXPECT_EQ(poll(), 0u);
  for (size_t k = 0; k < kHelped; ++k) EXPECT_TRUE(open.wait(k).ok) << k;
  open.end();

  // The worker of a batch that is still on opens all of it.
  ASSERT_TRUE(second.add_all(open));
  open.begin();
  EXPECT_EQ(poll(), 1u);
  for (size_t k = 0; k < kHelped; ++k) {
    EXPECT_FALSE(second.untouched(k, sealed_second[k])) << k;
    EXPECT_TRUE(open.wait(k).ok) << k;
  }
  open.end();
}

}  // namespace
}  // namespace open_ahead_test
}  // namespace zev

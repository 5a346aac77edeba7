/*
 * Fixes the byte layout of the four rendezvous messages and the strictness of their decoder.
 * Messages are encoded, compared with known bytes or sizes, and decoded back; damaged copies must
 * then be refused. An unknown reject reason is the exception, since it still decodes, as
 * Unspecified.
 */
#include "core/nat/rendezvous_message.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "support/addr.h"

namespace zev {
namespace rendezvous_message_test {
namespace {

using testing::addr;

TEST(RendezvousMessage, PunchIntroduceBytes) {
  // The id bytes all differ, so a swapped byte order would show. The layout is kind, 8-byte id,
  // 19-byte address, then an 8-byte time, where 1000 is 0x3e8.
  RendezvousMessage m{PunchIntroduce{0x0102030405060708ull, addr("192.0.2.1:4000"), 1000}};
  EXPECT_EQ(hex_encode(m.encode()),
            "02" "0102030405060708" "04c0000201" "000000000000000000000000" "0fa0"
            "00000000000003e8");
}

TEST(RendezvousMessage, RoundTripsEveryKind) {
  const RendezvousMessage cases[] = {
      {PunchRequest{9, 0xDEADBEEF, addr("[2001:db8::7]:1")}},
      {PunchIntroduce{UINT64_MAX, addr("198.51.100.7:4100"), UINT64_MAX}},
      {PunchAck{5, 6, 0}},
      {PunchReject{7, 3, PunchRejectReason::ReflexMismatch}},
  };
  // Same order as the cases above. A request is 1 + 8 + 4 + 19 = 32 bytes, an introduce 1 + 8 + 19
  // + 8 = 36, and a reject 1 + 8 + 4 + 1 = 14.
  const size_t sizes[] = {32, 36, 21, 14};
  const char* names[] = {"PunchRequest", "PunchIntroduce", "PunchAck", "PunchReject"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const Bytes b = cases[i].encode();
    EXPECT_EQ(b.size(), sizes[i]);
    auto back = RendezvousMessage::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, cases[i].value);
    EXPECT_EQ(back->kind_name(), names[i]);
  }
}

TEST(RendezvousMessage, Refusals) {
  const Bytes request = RendezvousMessage{PunchRequest{1, 2, addr("192.0.2.1:1")}}.encode();
  const Bytes intro = RendezvousMessage{PunchIntroduce{1, addr("192.0.2.1:1"), 3}}.encode();
  const Bytes ack = RendezvousMessage{PunchAck{1, 2, 0}}.encode();
  struct Case {
    const char* what;
    Bytes b;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"kind 0", Bytes(32, 0)});
  Bytes kind5 = request;
  // The length stays at a request's 32 bytes, so the kind byte is the only thing wrong.
  kind5[0] = 5;
  cases.push_back({"kind 5", kind5});
  Bytes r33 = request;
  r33.push_back(0);
  cases.push_back({"33-byte request", r33});
  cases.push_back({"31-byte request", Bytes(request.begin(), request.end() - 1)});
  cases.push_back({"35-byte introduce", Bytes(intro.begin(), intro.end() - 1)});
  cases.push_back({"20-byte ack", Bytes(ack.begin(), ack.end() - 1)});
  Bytes fam5 = request;
  // The address of a request starts after kind, 8-byte id and 4-byte punch id: 1 + 8 + 4 = 13.
  fam5[13] = 5;
  cases.push_back({"request family 5", fam5});
  Bytes fam0 = intro;
  // An introduce has no punch id before its address, so the family byte is at 1 + 8 = 9.
  fam0[9] = 0;
  cases.push_back({"introduce family 0", fam0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(RendezvousMessage::decode(c.b));
  }
}

TEST(RendezvousMessage, RejectReasons) {
  struct Case {
    uint8_t byte;
    PunchRejectReason want;
    const char* text;
  };
  const Case cases[] = {
      {0, PunchRejectReason::Unspecified, "unspecified"},
      {1, PunchRejectReason::RateLimited, "rate-limited"},
      {2, PunchRejectReason::UnknownTargetReflex, "unknown-target-reflex"},
      {3, PunchRejectReason::NoSessionWithTarget, "no-session-with-target"},
      {4, PunchRejectReason::ReflexMismatch, "reflex-mismatch"},
      {5, PunchRejectReason::Unspecified, "unspecified"},
      {9, PunchRejectReason::Unspecified, "unspecified"},
      {255, PunchRejectReason::Unspecified, "unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    // Starting from RateLimited means that a patch at the wrong offset would show up in the rows
    // that expect another reason.
    Bytes b = RendezvousMessage{PunchReject{1, 2, PunchRejectReason::RateLimited}}.encode();
    b[13] = c.byte;
    auto m = RendezvousMessage::decode(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<PunchReject>(m->value).reason, c.want);
    EXPECT_EQ(message(c.want), c.text);
  }
}

}  // namespace
}  // namespace rendezvous_message_test
}  // namespace zev

#include "core/zori/egress/pending_grants.h"

#include <gtest/gtest.h>

#include "core/zori/peer_session.h"
#include "core/zori/zori_test_support.h"
#include "platform/clock.h"

namespace zev {
namespace pending_grants_test {
namespace {

// Which queued grants are due at once and which move the transfer activity
// a receive loop reads on for: a quarter grant on a window one batch could
// use up is due, and so is a gap's; only a reliable quarter, or a sender
// waiting for window, is a transfer. Taking the table clears the due mark, never the activity.
TEST(PendingGrants, AQuarterGrantOnAWindowABatchCouldUseUpIsDueAndAReliableOneIsATransfer) {
  struct Case {
    const char* name;
    uint64_t window;
    GrantTiming timing;
    bool due;
    bool transfer;
  };
  const Case cases[] = {
      {"reliable, not a quarter", 65536, {false, true}, false, false},
      {"reliable quarter", 65536, {true, true}, true, true},
      {"quarter, not reliable", 65536, {true, false}, true, false},
      {"reliable quarter of a window no batch uses up", kEarlyGrantWindow + 1, {true, true}, false, false},
      {"reliable quarter of the largest early window", kEarlyGrantWindow, {true, true}, true, true},
      {"a reliable stream's gap", 65536, {false, true, true}, true, false},
      {"a gap on a window no batch uses up", kEarlyGrantWindow + 1, {false, true, true}, true, false},
  };
  ManualClock clock;
  auto keys = zori_test::handshake_keys(1, 2);
  auto session = PeerSession::create(keys.initiator, PeerAddr::udp(SocketAddr::v4_loopback(9)), 4,
                                     false, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingGrants table;
    const uint64_t activity = table.transfer_activity();
    table.queue(session, 0x0C00, 100, session->addr(), c.window, c.timing);
    EXPECT_EQ(table.due(), c.due);
    EXPECT_EQ(table.transfer_activity() != activity, c.transfer);
    EXPECT_EQ(table.take().size(), 1u);
    EXPECT_FALSE(table.due());
    EXPECT_EQ(table.transfer_activity() != activity, c.transfer);
  }
  PendingGrants table;
  const uint64_t activity = table.transfer_activity();
  table.note_window_wait();
  EXPECT_NE(table.transfer_activity(), activity);
  EXPECT_FALSE(table.due());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace pending_grants_test
}  // namespace zev

/*
 * Checks that report_rpc_call passes one filled-in record to whichever observer the slot holds,
 * and does nothing while the slot is empty. Call details come from the arguments, the report time
 * from the clock's wall time in milliseconds.
 */
#include "core/rpc/call_observer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev {
namespace {

struct Recorder : RpcCallObserver {
  std::vector<RpcCallRecord> records;
  // Stores a copy, so the test can read the record after the call returns.
  void on_call(const RpcCallRecord& r) override { records.push_back(r); }
};

TEST(CallObserver, OneRecordPerCallWhenInstalled) {
  ManualClock clock;
  clock.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  RpcCallObserverSlot slot(std::shared_ptr<RpcCallObserver>{});
  report_rpc_call(slot, clock, 1, "svc", {});  // nobody observes: nothing happens

  auto rec = std::make_shared<Recorder>();
  slot.store(std::shared_ptr<RpcCallObserver>(rec));
  report_rpc_call(slot, clock, 42, "svc.echo",
                  {0xBEEF, 12, RpcCallOutcome{RpcCallOutcome::Kind::Error, "boom"}, 64, 128});
  ASSERT_EQ(rec->records.size(), 1u);
  const RpcCallRecord& r = rec->records[0];
  EXPECT_EQ(r.service, "svc.echo");
  EXPECT_EQ(r.outcome.error, "boom");
  EXPECT_EQ(r.node_value, 42u);
  EXPECT_EQ(r.target, 0xBEEFu);
  EXPECT_EQ(r.reported_at_ms, 1'700'000'000'123u);
  EXPECT_EQ(r.elapsed_ms, 12u);
  EXPECT_EQ(r.request_bytes, 64u);
  EXPECT_EQ(r.response_bytes, 128u);
  EXPECT_FALSE(r.flag);

  // A wall time before the epoch has no unsigned value, so it is reported as 0 and does not wrap
  // round.
  clock.set_wall(WallTime(std::chrono::milliseconds(-5)));
  report_rpc_call(slot, clock, 0, "svc", {});
  EXPECT_EQ(rec->records.back().reported_at_ms, 0u);
}

}  // namespace
}  // namespace zev

/*
 * Checks how a node's settings reach its dispatch code. One test builds a node on the loopback
 * configuration and reads the context it hands out, covering both derived durations and tables
 * shared by pointer. The other needs no node: it passes a filled-in configuration straight to
 * dispatch_settings and compares the result field by field.
 */
#include "core/zori/dispatch_context.h"

#include <gtest/gtest.h>

#include "core/zori/router.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;

TEST(DispatchContext, DurationsAndSharedTables) {
  struct Case {
    WideDuration heartbeat, timeout, silence;
  };
  // The expected silence is three heartbeats, capped at the session timeout: 3 x 1 s = 3 s stays
  // under 10 s, while 3 x 5 s = 15 s is cut to 10 s. The max() row shows that a huge heartbeat
  // must end at the cap too, not wrap round to a small value.
  const Case cases[] = {
      {WideDuration::from_secs(1), WideDuration::from_secs(10), WideDuration::from_secs(3)},
      {WideDuration::from_secs(5), WideDuration::from_secs(10), WideDuration::from_secs(10)},
      {WideDuration::max(), WideDuration::from_secs(10), WideDuration::from_secs(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(silence_window(c.timeout, c.heartbeat), c.silence);
  }
  auto rt = make_runtime();
  ZoriNodeConfig cfg = loopback_config();
  // Same numbers as the first row above, so the context must carry 3 s.
  cfg.heartbeat_interval = WideDuration::from_secs(1);
  cfg.session_timeout = WideDuration::from_secs(10);
  auto node = build_node(*rt, std::move(cfg));
  ASSERT_TRUE(node);
  DispatchContext ctx = node->dispatch_context();
  EXPECT_EQ(ctx.settings.silence_window, WideDuration::from_secs(3));
  EXPECT_EQ(ctx.settings.session_timeout, WideDuration::from_secs(10));
  EXPECT_EQ(ctx.settings.doubled_short, WideDuration::from_secs(10));
  EXPECT_EQ(ctx.settings.dispatch_long, WideDuration::from_secs(60));
  EXPECT_EQ(ctx.settings.node_id, node->node_id());
  EXPECT_TRUE(ctx.psk->equals_ct(node->config().psk));
  // The context shares the node's tables; it does not copy them. Every copy
  // (one per receive loop) shares the same frame arms.
  EXPECT_EQ(ctx.sessions.get(), node->session_layer().get());
  EXPECT_EQ(ctx.router.get(), node->router().get());
  // A second call to dispatch_context() must return the same arms object, so pointers are
  // compared, not contents.
  EXPECT_EQ(ctx.arms.get(), node->dispatch_context().arms.get());
  EXPECT_EQ(ctx.settings.nat.port_mapping_renew_max, WideDuration::from_secs(1800));
}

TEST(DispatchContext, SettingsCopiedFromTheConfiguration) {
  ZoriNodeConfig cfg = loopback_config();
  cfg.idle_timeout = WideDuration::from_secs(7);
  cfg.reliable_control_streams = 1;
  cfg.subnet = 0x0A000000;
  PassThroughValues& p = cfg.pass_through;
  // Doubled on the way into the settings: 1500 ms becomes the 3 s expected in doubled_short.
  p.dispatch_short = WideDuration::from_millis(1500);
  // The neighbouring durations and counts all differ, so two fields swapped in the copy would fail
  // the test.
  p.liveness_window = WideDuration::from_secs(31);
  p.dispatch_long = WideDuration::from_secs(61);
  p.dispatch_window = WideDuration::from_secs(32);
  p.dispatch_count = 7;
  p.count_value = 9;
  p.dispatch_byte = 2;
  p.dispatch_u16 = 17;
  p.flag_bytes = {0, 1, 0};
  p.sensing_switch = true;
  const DispatchSettings s = dispatch_settings(0x42, cfg);
  EXPECT_EQ(s.node_id, 0x42u);
  EXPECT_EQ(s.effective_subnet, 0x0A000000u);
  EXPECT_EQ(s.stream_idle_timeout, WideDuration::from_secs(7));
  EXPECT_TRUE(s.force_reliable);
  EXPECT_EQ(s.doubled_short, WideDuration::from_secs(3));
  EXPECT_EQ(s.liveness_window, WideDuration::from_secs(31));
  EXPECT_EQ(s.dispatch_long, WideDuration::from_secs(61));
  EXPECT_EQ(s.dispatch_window, WideDuration::from_secs(32));
  EXPECT_EQ(s.dispatch_count, 7u);
  EXPECT_EQ(s.count_value, 9u);
  EXPECT_EQ(s.dispatch_byte, 2);
  EXPECT_EQ(s.dispatch_u16, 17);
  EXPECT_EQ(s.flag_bytes, (std::array<uint8_t, 3>{0, 1, 0}));
  EXPECT_TRUE(s.sensing_switch);
}

}  // namespace
}  // namespace zev

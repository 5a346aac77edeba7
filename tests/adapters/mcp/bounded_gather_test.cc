#include "adapters/mcp/bounded_gather.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "support/runtime_support.h"

namespace zev::mcp {
namespace {

struct InFlight {
  size_t now = 0;
  size_t most = 0;
  size_t started = 0;
};

// Operation i yields to the other workers 1 + i % 5 times before it ends, so
// they finish out of order.
struct YieldingOp {
  InFlight* counts;
  asio::awaitable<size_t> operator()(size_t i) const {
    ++counts->now;
    ++counts->started;
    counts->most = std::max(counts->most, counts->now);
    for (size_t k = 0; k <= i % 5; ++k) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    --counts->now;
    co_return i * 10;
  }
};

template <size_t Limit>
void check_gather(Runtime& rt, size_t n, size_t most) {
  SCOPED_TRACE(::testing::Message() << n << " limited to " << Limit);
  InFlight counts;
  auto r = rt.block_on(gather_bounded<size_t, Limit>(n, YieldingOp{&counts}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(r.value()[i], i * 10);
  EXPECT_EQ(counts.most, most);
  EXPECT_EQ(counts.started, n);
}

TEST(BoundedGather, BoundAndOrder) {
  auto rt = testing::make_runtime(2);
  check_gather<8>(*rt, 0, 0);
  check_gather<8>(*rt, 3, 3);
  check_gather<8>(*rt, 20, 8);
  check_gather<1>(*rt, 20, 1);
}

}  // namespace
}  // namespace zev::mcp

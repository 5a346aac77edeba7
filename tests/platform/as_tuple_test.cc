/*
 * Checks that a timer wait cancelled under kAsTuple resumes its coroutine with an error code to
 * read, not with an exception.
 */
#include "platform/as_tuple.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace zev {
namespace {

TEST(AsTuple, ACancelledWaitIsAnErrorValueNotAnException) {
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::hours(1));
  std::error_code seen;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await timer.async_wait(kAsTuple);
        seen = ec;
        finished = true;
      },
      asio::detached);
  // The poll runs the coroutine up to its wait. Cancelling before that would find nothing to
  // cancel, and run() would then sit out the full hour.
  io.poll();
  timer.cancel();
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, asio::error::operation_aborted);
}

}  // namespace
}  // namespace zev

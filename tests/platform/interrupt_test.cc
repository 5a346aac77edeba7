/*
 * Raises real signals in the test process and checks that waiting code gets the signal's number,
 * and that writing to a broken pipe gives an error once SIGPIPE is ignored.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <unistd.h>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(Interrupt, SignalsRaisedBeforeTheWaitAreKept) {
  auto rt = make_runtime(2);
  InterruptWatcher watcher(rt->executor());
  // The signal precedes wait(), so the watcher must have registered at construction; otherwise
  // SIGINT would end the process.
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(*rt->block_on(watcher.wait()), SIGINT);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(*rt->block_on(watcher.wait()), SIGTERM);
}

TEST(Interrupt, WaitForInterruptInATask) {
  auto rt = make_runtime(2);
  // Keeps SIGINT from killing the process until the task has registered.
  InterruptWatcher guard(rt->executor());
  auto h = spawn(*rt, wait_for_interrupt());
  ASSERT_TRUE(eventually([&] {
    std::raise(SIGINT);
    return h.is_finished();
  }));
  EXPECT_EQ(*h.blocking_join(), SIGINT);
}

TEST(Interrupt, IgnoredSigpipeTurnsIntoEpipe) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reader left, a write raises SIGPIPE, whose default action ends the process.
  close(fds[0]);
  char c = 'x';
  EXPECT_EQ(write(fds[1], &c, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace zev

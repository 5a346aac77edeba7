/*
 * Follows a file from a coroutine on a two-thread runtime while a plain thread appends to it and
 * closes it. The tail is opened before that thread starts, and block_on returns once the coroutine
 * has seen the end.
 */
#include "core/hulvo/tail_async.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

// A coroutine consumer on the runtime follows appends made on another
// thread, then sees Closed and the end.
TEST(AsyncTail, FollowsAppendsFromAnotherThread) {
  auto rt = testing::make_runtime(2);
  Hulvo store;
  HulvoFile f = HulvoFile::open(store, "async", HulvoFileConfig{}).value();
  ASSERT_TRUE(f.append(as_bytes(std::string("before"))).ok());
  auto tail = std::make_shared<AsyncTail>(f.tail(0));
  std::thread producer([f]() mutable {
    for (int i = 0; i < 200; ++i) (void)f.append(as_bytes("e" + std::to_string(i)));
    (void)f.close();
  });
  auto consume = [tail]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (true) {
      auto item = co_await tail->next();
      if (!item) break;
      if (item->ok()) {
        seen.push_back(std::to_string((*item)->entry.seq));
      } else {
        seen.push_back(item->error().message());
      }
    }
    co_return seen;
  };
  auto seen = rt->block_on(consume);
  producer.join();
  ASSERT_TRUE(seen.ok());
  // One event from before the tail, 200 from the producer and the Closed error make 202 items; the
  // end leaves the loop and adds none.
  ASSERT_EQ(seen->size(), 202u);
  for (size_t i = 0; i < 201; ++i) EXPECT_EQ((*seen)[i], std::to_string(i));
  EXPECT_EQ(seen->back(), "file closed");
}

}  // namespace
}  // namespace zev

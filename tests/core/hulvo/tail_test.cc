/*
 * Exercises the tails of a file by appending to it, closing it or dropping it, then draining each
 * receiver into a list of strings. The tail capacity bounds both the backlog taken when a tail
 * opens and the entries queued later, so it decides who lags. Except in the last test, everything
 * runs on one thread, so a queue holds exactly what the earlier calls put there.
 */
#include "core/hulvo/tail.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"

namespace zev {
namespace {

HulvoFile open_mem(Hulvo& store, const char* name, uint64_t tail_capacity) {
  HulvoFileConfig c;
  c.heap_reserve_bytes = 0;
  c.tail_capacity = tail_capacity;
  // The limit acts when sweep_retention runs: a test can append four events and still read all
  // four from seq 0.
  c.retention_max_events = 2;
  return HulvoFile::open(store, name, c).value();
}

void append_n(HulvoFile& f, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(f.append(as_bytes("e" + std::to_string(f.state_u64()))).ok());
}

// What a consumer sees: event seqs, then "Lagged"/"Closed", then "end".
std::vector<std::string> drain(TailReceiver& rx) {
  // An error item does not stop the loop, so the list shows what follows it; the last string is
  // always "pending" or "end".
  std::vector<std::string> out;
  while (true) {
    std::optional<TailItem> item;
    auto p = rx.try_next(item);
    if (p == TailReceiver::Poll::Empty) {
      out.push_back("pending");
      return out;
    }
    if (p == TailReceiver::Poll::Ended) {
      out.push_back("end");
      return out;
    }
    if (item->ok()) {
      out.push_back(std::to_string((*item)->entry.seq));
    } else {
      out.push_back(std::string(hulvo_error_kind_name(item->error().kind())));
    }
  }
}

using V = std::vector<std::string>;

TEST(Tail, BacklogThenLiveEntries) {
  Hulvo store;
  HulvoFile f = open_mem(store, "t", 8);
  append_n(f, 3);
  auto from_start = f.tail(0);
  auto from_next = f.tail(3);
  auto from_future = f.tail(5);
  append_n(f, 3);
  EXPECT_EQ(drain(from_start), (V{"0", "1", "2", "3", "4", "5", "pending"}));
  EXPECT_EQ(drain(from_next), (V{"3", "4", "5", "pending"}));
  EXPECT_EQ(drain(from_future), (V{"5", "pending"}));
}

TEST(Tail, BacklogLimitsAndEvictedStart) {
  Hulvo store;
  HulvoFile f = open_mem(store, "t", 4);
  append_n(f, 4);
  auto exact = f.tail(0);
  EXPECT_EQ(drain(exact), (V{"0", "1", "2", "3", "pending"}));
  append_n(f, 1);
  // Five stored entries do not fit a capacity of 4, so the tail gives Lagged at once instead of a
  // partial backlog.
  auto one_more = f.tail(0);
  EXPECT_EQ(drain(one_more), (V{"Lagged", "end"}));
  f.sweep_retention();  // keeps 3 and 4
  // The two entries left would fit, but seq 1 is gone, and starting at 3 would hide the gap.
  auto evicted = f.tail(1);
  EXPECT_EQ(drain(evicted), (V{"Lagged", "end"}));
  Hulvo store2;
  HulvoFile empty = open_mem(store2, "e", 4);
  ASSERT_TRUE(empty.skip_to(10).ok());
  auto before_skip = empty.tail(3);
  EXPECT_EQ(drain(before_skip), (V{"Lagged", "end"}));
}

// A full queue does not hold the appender back: the subscriber gets what it
// had queued, then Lagged, then the end; others go on.
TEST(Tail, SlowSubscriberLagsWithoutBlockingAppends) {
  Hulvo store;
  HulvoFile f = open_mem(store, "t", 4);
  auto slow = f.tail(0);
  auto fast = f.tail(0);
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 6; ++i) {
    append_n(f, 1);
    auto d = drain(fast);
    // The last string is "pending", not an event, so it is left out.
    fast_seen.insert(fast_seen.end(), d.begin(), d.end() - 1);
  }
  EXPECT_EQ(drain(slow), (V{"0", "1", "2", "3", "Lagged", "end"}));
  EXPECT_EQ(fast_seen, (V{"0", "1", "2", "3", "4", "5"}));
}

TEST(Tail, CloseEndsStreamsAndLaterTailsGetClosed) {
  Hulvo store;
  HulvoFile f = open_mem(store, "t", 2);
  auto room = f.tail(0);
  auto full = f.tail(0);
  append_n(f, 1);
  (void)drain(room);
  append_n(f, 1);
  ASSERT_TRUE(f.close().ok());
  // Draining event 0 freed a slot, so the two slots hold event 1 and Closed.
  EXPECT_EQ(drain(room), (V{"1", "Closed", "end"}));
  EXPECT_EQ(drain(full), (V{"0", "1", "end"}));  // no room for Closed
  // A tail opened after the close gets no backlog, though events 0 and 1 were appended.
  auto after = f.tail(0);
  EXPECT_EQ(drain(after), (V{"Closed", "end"}));
}

TEST(Tail, DroppedFileEndsStreamsWithoutFinalItem) {
  std::optional<TailReceiver> rx;
  {
    Hulvo store;
    HulvoFile f = open_mem(store, "t", 4);
    rx.emplace(f.tail(0));
    append_n(f, 1);
  }
  EXPECT_EQ(drain(*rx), (V{"0", "end"}));
}

TEST(Tail, BlockingConsumerOnAnotherThread) {
  Hulvo store;
  // 500 events and Closed fit in 1024 slots, so the consumer cannot lag however slowly it runs.
  HulvoFile f = open_mem(store, "t", 1024);
  auto rx = f.tail(0);
  std::vector<uint64_t> got;
  std::thread consumer([&] {
    while (auto item = rx.next()) {
      if (!item->ok()) break;
      got.push_back((*item)->entry.seq);
    }
  });
  append_n(f, 500);
  ASSERT_TRUE(f.close().ok());
  consumer.join();
  ASSERT_EQ(got.size(), 500u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace zev

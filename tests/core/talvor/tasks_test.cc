/*
 * Drives the task fold and the map codec with small handmade inputs. Events from the shared
 * builders go through fold_all or straight into tasks_fold, and the resulting map is compared
 * whole, so a stray change to another task or field shows too. The map tests start from encoded
 * bytes, cut or damage them, and compare both the outcome and the error text.
 */
#include "core/talvor/tasks.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/log_capture.h"
#include "talvor_test_support.h"

namespace zev {
namespace tasks_test {
namespace {

using namespace talvor_test;

// Folds the events into an empty state, numbering them from 0 by position. A refused event is
// reported but does not end the loop, so the state returned then lacks its effect.
TasksState fold_all(const std::vector<Bytes>& events) {
  TasksState s;
  uint64_t seq = 0;
  for (const Bytes& e : events) {
    auto st = tasks_fold(e, seq++, s);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  return s;
}

TEST(TasksFold, RulesTable) {
  const Task pending7{7, "b", TaskStatus::Pending, 20, 20};
  struct Case {
    const char* name;
    std::vector<Bytes> events;
    TasksState expected;
  };
  // Times tell the two fields apart: created at 10, completed at 15 and renamed at 30 leaves
  // created 10 and updated 30, with the status still Completed.
  const Case cases[] = {
      {"create", {created(7, "a", 10)}, {{7, Task{7, "a", TaskStatus::Pending, 10, 10}}}},
      {"create again resets the task whole",
       {created(7, "a", 10), completed(7, 15), created(7, "b", 20)},
       {{7, pending7}}},
      {"rename keeps status and created time",
       {created(7, "a", 10), completed(7, 15), renamed(7, "c", 30)},
       {{7, Task{7, "c", TaskStatus::Completed, 10, 30}}}},
      {"complete twice moves updated", {created(1, "", 1), completed(1, 2), completed(1, 3)},
       {{1, Task{1, "", TaskStatus::Completed, 1, 3}}}},
      {"unknown ids change nothing", {renamed(9, "x", 1), completed(9, 2), task_deleted(9)}, {}},
      {"delete then rename leaves nothing", {created(3, "t", 1), task_deleted(3), renamed(3, "u", 2)}, {}},
      {"empty title is a title", {created(4, "", 5)}, {{4, Task{4, "", TaskStatus::Pending, 5, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_all(c.events), c.expected);
  }
}

TEST(TasksFold, UnknownDispatchIsSkippedWithDebugLine) {
  LogCapture capture;
  TasksState s = fold_all({created(1, "a", 1)});
  const TasksState before = s;
  for (uint8_t d : {0, 5, 16}) {
    SCOPED_TRACE(d);
    // The body is a valid delete of task 1, which exists, so a dispatch wrongly taken for a delete
    // would empty the state and fail the comparison.
    EXPECT_TRUE(tasks_fold(ev(d, task_deleted_body(1)), 9, s).ok());
    EXPECT_EQ(s, before);
  }
  EXPECT_EQ(capture.count("tasks fold: ignoring unknown dispatch"), 3u);
}

TEST(TasksFold, RefusedBodiesChangeNothing) {
  Bytes bad_utf8_title = task_created_body(2, "ok", 1);
  // Id 2 and title length 2 take one byte each, which puts the title at index 2.
  bad_utf8_title[2] = 0xff;  // first title byte
  struct Case {
    const char* name;
    Bytes payload;
    std::string text;
  };
  const Case cases[] = {
      {"title not UTF-8", ev(kTaskCreated, bad_utf8_title), "decode failed: Tried to parse invalid utf-8"},
      {"empty body", ev(kTaskCreated, {}), "decode failed: Hit the end of buffer, expected more data"},
      {"body cut in the title", ev(kTaskRenamed, Bytes{1, 5, 'a'}),
       "decode failed: Hit the end of buffer, expected more data"},
      {"over-long varint", ev(kTaskDeleted, Bytes(11, 0xff)),
       "decode failed: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"complete without time", ev(kTaskCompleted, Bytes{1}), "decode failed: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state already holds a task, so a fold that cleared or half changed it before refusing
    // would be noticed.
    TasksState s = fold_all({created(1, "a", 1)});
    const TasksState before = s;
    auto st = tasks_fold(c.payload, 3, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(s, before);
  }
}

TEST(TasksFold, TrailingBodyBytesAreIgnored) {
  Bytes body = task_deleted_body(1);
  body.push_back(0x55);
  TasksState s = fold_all({created(1, "a", 1)});
  EXPECT_TRUE(tasks_fold(ev(kTaskDeleted, body), 1, s).ok());
  EXPECT_TRUE(s.empty());
}

TEST(TasksMap, CheckAgreesWithDecode) {
  TasksState two{{1, Task{1, "a\xc3\xa9", TaskStatus::Completed, 2, 3}}, {300, Task{300, "", TaskStatus::Pending, 0, 1}}};
  const Bytes body = encode_tasks_map(two);
  for (size_t n = 0; n <= body.size(); ++n) {
    // When flip equals n no byte is changed, so each plain prefix is checked as well as each
    // one-byte damage of it.
    for (size_t flip = 0; flip <= n; ++flip) {
      Bytes b(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
      // 0x81 toggles the lowest bit and the top bit, which in a varint says whether another byte
      // follows.
      if (flip < n) b[flip] ^= 0x81;
      auto d = decode_tasks_map(b);
      auto c = check_tasks_map(b);
      ASSERT_EQ(d.ok(), c.ok()) << n << " " << flip;
      if (!d.ok()) {
        EXPECT_EQ(d.error().message(), c.error().message());
      }
    }
  }
}

TEST(TasksMap, EncodingAndDecodeRefusals) {
  TasksState one{{1, Task{1, "a", TaskStatus::Completed, 2, 3}}};
  // Read in order: one entry, key 1, id 1, title length 1, 'a' (61), status 1, created 2, updated
  // 3. The status is therefore byte 5, the one damaged below.
  EXPECT_EQ(hex_encode(encode_tasks_map(one)), "0101010161010203");
  EXPECT_EQ(hex_encode(encode_tasks_map({})), "00");
  EXPECT_EQ(tasks_map_size(one), encode_tasks_map(one).size());
  auto back = decode_tasks_map(encode_tasks_map(one));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, one);
  Bytes bad_status = encode_tasks_map(one);
  bad_status[5] = 2;
  EXPECT_EQ(decode_tasks_map(bad_status).error().message(), "Serde Deserialization Error");
  // A later duplicate key replaces the earlier entry; trailing bytes ignored.
  auto dup = *hex_decode("02" "01010161010203" "01010162010203" "ff");
  auto d = decode_tasks_map(dup);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->at(1).title, "b");
}

}  // namespace
}  // namespace tasks_test
}  // namespace zev

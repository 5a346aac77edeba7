/*
 * Runs reads and writes on one counting map and compares its change counter before and after each,
 * to see which of them moved it. The steps share the map and run in table order, so later removals
 * act on keys that earlier steps inserted.
 */
#include "platform/change_counted_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zev {
namespace change_counted_map_test {
namespace {

// Every write moves the count, reads never do.
TEST(ChangeCountedMap, EveryWriteMovesTheCountAndNoReadDoes) {
  ChangeCountedMap<int, std::string> map;
  map.insert(1, "one");
  struct Step {
    const char* name;
    std::function<void()> run;
    // A write counts even when nothing changes: the for_each_mut step has an empty callback and is
    // still expected to move the count.
    bool writes;
  };
  const Step steps[] = {
      {"get", [&] { (void)map.get(1); }, false},
      {"with", [&] { map.with(1, [](const std::string&) {}); }, false},
      {"for_each", [&] { map.for_each([](const int&, const std::string&) {}); }, false},
      {"insert", [&] { map.insert(2, "two"); }, true},
      {"insert_or_assign", [&] { map.insert_or_assign(2, "deux"); }, true},
      {"try_insert", [&] { map.try_insert(3, "three"); }, true},
      {"with_mut", [&] { map.with_mut(1, [](std::string& v) { v = "un"; }); }, true},
      {"get_or_insert_with", [&] { map.get_or_insert_with(4, [] { return std::string("four"); }, [](std::string&, bool) {}); }, true},
      {"for_each_mut", [&] { map.for_each_mut([](const int&, std::string&) {}); }, true},
      {"remove_if", [&] { map.remove_if(4, [](const std::string&) { return true; }); }, true},
      {"remove", [&] { map.remove(3); }, true},
      {"retain", [&] { map.retain([](const int& k, const std::string&) { return k == 1; }); }, true},
      {"clear", [&] { map.clear(); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t before = map.changes();
    s.run();
    // Tests for inequality, so one write may advance the count by any amount.
    EXPECT_EQ(map.changes() != before, s.writes);
  }
  // Holds because retain leaves key 1 alone and clear, the last step, removes it.
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace change_counted_map_test
}  // namespace zev

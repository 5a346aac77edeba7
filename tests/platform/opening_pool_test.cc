#include "platform/opening_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zev {
namespace opening_pool_test {
namespace {

SocketAddr addr(const std::string& text) { return SocketAddr::parse(text).value(); }

// A pool of 6 (2 per host, 4 per site) filled step by step: a newcomer to a
// full share cuts the oldest silent connection of that share, never one that
// has opened, and is refused only when the share holds no silent one.
TEST(OpeningPool, SilentConnectionsGiveWayOldestFirst) {
  auto pool = std::make_shared<OpeningPool>(OpeningPoolLimits{6, 2, 4});
  std::map<std::string, OpeningPool::Ticket> held;
  std::vector<std::string> cut;
  struct Step {
    const char* name;
    const char* source;  // also the ticket's name
    bool open;           // opened once admitted
    bool admitted;
    const char* cuts;    // the connection it cut, or ""
  };
  const Step steps[] = {
      {"first of host 1", "10.0.0.1:1", false, true, ""},
      {"second of host 1, opened", "10.0.0.1:2", true, true, ""},
      {"host 1 full: its silent one goes", "10.0.0.1:3", false, true, "10.0.0.1:1"},
      {"host 1 full again: the newest silent one goes", "10.0.0.1:4", false, true, "10.0.0.1:3"},
      {"host 2 of the site", "10.0.0.2:1", true, true, ""},
      {"host 3 fills the site", "10.0.0.3:1", false, true, ""},
      {"site full: its oldest silent one goes", "10.0.0.4:1", false, true, "10.0.0.1:4"},
      {"another site", "10.0.1.1:1", false, true, ""},
      {"another site, opened", "10.0.2.1:1", true, true, ""},
      {"pool full: the oldest silent one anywhere goes", "10.0.3.1:1", false, true, "10.0.0.3:1"},
      {"and the next", "10.0.4.1:1", true, true, "10.0.0.4:1"},
      {"and the next", "10.0.5.1:1", true, true, "10.0.1.1:1"},
      {"and the next", "10.0.6.1:1", true, true, "10.0.3.1:1"},
      {"every place opened: refused", "10.0.7.1:1", false, false, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t cuts_before = cut.size();
    std::optional<OpeningPool::Ticket> t = pool->admit(addr(s.source));
    ASSERT_EQ(t.has_value(), s.admitted);
    if (*s.cuts) {
      ASSERT_EQ(cut.size(), cuts_before + 1);
      EXPECT_EQ(cut.back(), s.cuts);
    } else {
      EXPECT_EQ(cut.size(), cuts_before);
    }
    if (t) {
      std::string name = s.source;
      t->on_cut([&cut, name] { cut.push_back(name); });
      if (s.open) t->opened();
      held.insert_or_assign(name, std::move(*t));
    }
    EXPECT_LE(pool->held(), 6u);
  }
  const std::vector<std::string> want = {"10.0.0.1:1", "10.0.0.1:3", "10.0.0.1:4", "10.0.0.3:1",
                                         "10.0.0.4:1", "10.0.1.1:1", "10.0.3.1:1"};
  EXPECT_EQ(cut, want);
  EXPECT_EQ(pool->cut_count(), want.size());
  EXPECT_EQ(pool->refused_count(), 1u);
  EXPECT_EQ(pool->opening(), 0u);
  EXPECT_EQ(pool->held(), 6u);

  // A cut ticket gave its place back at the cut: dropping it later changes
  // nothing, and a callback set on it runs at once.
  bool late = false;
  held.at("10.0.0.1:1").on_cut([&late] { late = true; });
  EXPECT_TRUE(late);
  held.erase("10.0.0.1:1");
  EXPECT_EQ(pool->held(), 6u);
  held.erase("10.0.6.1:1");
  EXPECT_EQ(pool->held(), 5u);
  EXPECT_EQ(pool->held_by_site(addr("10.0.6.9:0")), 0u);
  held.clear();
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(pool->available(), 6u);
  EXPECT_EQ(pool->held_by_host(addr("10.0.0.1:0")), 0u);
}

// A region's share and the part of the pool kept for opened connections:
// a newcomer to a full /16 cuts the oldest unopened connection of that /16;
// unopened connections never hold more than the pool less its kept part,
// and past that a newcomer cuts the oldest unopened one anywhere, though the
// pool itself has room.
TEST(OpeningPool, RegionsAndThePartKeptForOpened) {
  const OpeningPoolLimits limits{8, 2, 3, 4, 2};
  auto pool = std::make_shared<OpeningPool>(limits);
  std::map<std::string, OpeningPool::Ticket> held;
  std::vector<std::string> cut;
  struct Step {
    const char* name;
    const char* source;
    bool open;
    const char* cuts;
  };
  const Step steps[] = {
      {"first site of 10.0/16", "10.0.0.1:1", false, ""},
      {"second site", "10.0.1.1:1", false, ""},
      {"third site", "10.0.2.1:1", false, ""},
      {"fourth site fills the /16, opened", "10.0.3.1:1", true, ""},
      {"/16 full: its oldest unopened one goes", "10.0.4.1:1", false, "10.0.0.1:1"},
      {"another /16", "10.1.0.1:1", false, ""},
      {"another", "10.2.0.1:1", false, ""},
      {"the unopened part full", "10.3.0.1:1", false, ""},
      {"the pool has room, the unopened part not", "10.4.0.1:1", true, "10.0.1.1:1"},
      {"room again as one opened", "10.5.0.1:1", false, ""},
      {"the pool full", "10.6.0.1:1", false, "10.0.2.1:1"},
      {"the /16 has room: the oldest anywhere goes", "10.0.5.1:1", false, "10.0.4.1:1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t cuts_before = cut.size();
    std::optional<OpeningPool::Ticket> t = pool->admit(addr(s.source));
    ASSERT_TRUE(t);
    if (*s.cuts) {
      ASSERT_EQ(cut.size(), cuts_before + 1);
      EXPECT_EQ(cut.back(), s.cuts);
    } else {
      EXPECT_EQ(cut.size(), cuts_before);
    }
    std::string name = s.source;
    t->on_cut([&cut, name] { cut.push_back(name); });
    if (s.open) t->opened();
    held.insert_or_assign(name, std::move(*t));
    EXPECT_LE(pool->held(), limits.total);
    EXPECT_LE(pool->opening(), limits.total - limits.kept_for_opened);
    EXPECT_LE(pool->held_by_region(addr("10.0.0.0:0")), limits.per_region);
  }
  EXPECT_EQ(pool->held(), 8u);
  EXPECT_EQ(pool->opening(), 6u);
  EXPECT_EQ(pool->held_by_region(addr("10.0.9.9:0")), 2u);
  // Every unopened place cut and refilled by opened ones: the pool is all
  // opened, and a newcomer is refused.
  for (const char* more : {"10.7.0.1:1", "10.8.0.1:1", "10.9.0.1:1", "10.10.0.1:1", "10.11.0.1:1", "10.12.0.1:1"}) {
    std::optional<OpeningPool::Ticket> t = pool->admit(addr(more));
    ASSERT_TRUE(t) << more;
    t->opened();
    held.insert_or_assign(more, std::move(*t));
  }
  EXPECT_EQ(pool->opening(), 0u);
  EXPECT_FALSE(pool->admit(addr("10.13.0.1:1")));
  held.clear();
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(pool->held_by_region(addr("10.0.0.0:0")), 0u);
}

// A newcomer known to be silent takes free room only: in each full share it
// is refused and the silent connections there keep their places.
TEST(OpeningPool, ASilentNewcomerCutsNoOne) {
  struct Case {
    const char* name;
    std::vector<const char*> silent;  // admitted first, in this order
    const char* newcomer;
    bool admitted;
  };
  const Case cases[] = {
      {"its host's share full", {"10.0.0.1:1", "10.0.0.1:2"}, "10.0.0.1:3", false},
      {"its site's share full", {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1"}, "10.0.0.5:1", false},
      {"the pool full", {"10.0.0.1:1", "10.0.1.1:1", "10.0.2.1:1", "10.0.3.1:1", "10.0.4.1:1", "10.0.5.1:1"},
       "10.0.6.1:1", false},
      {"room in every share", {"10.0.0.1:1", "10.0.1.1:1"}, "10.0.0.2:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<OpeningPool>(OpeningPoolLimits{6, 2, 4});
    std::vector<OpeningPool::Ticket> held;
    size_t cuts = 0;
    for (const char* source : c.silent) {
      std::optional<OpeningPool::Ticket> t = pool->admit(addr(source), OpeningPool::Arrival::Silent);
      ASSERT_TRUE(t) << source;
      t->on_cut([&cuts] { ++cuts; });
      held.push_back(std::move(*t));
    }
    std::optional<OpeningPool::Ticket> t = pool->admit(addr(c.newcomer), OpeningPool::Arrival::Silent);
    EXPECT_EQ(t.has_value(), c.admitted);
    EXPECT_EQ(cuts, 0u);
    EXPECT_EQ(pool->cut_count(), 0u);
    EXPECT_EQ(pool->refused_count(), c.admitted ? 0u : 1u);
    EXPECT_EQ(pool->held(), c.silent.size() + (c.admitted ? 1 : 0));
    if (!c.admitted) {
      // The same newcomer, having spoken, takes the oldest silent place.
      std::optional<OpeningPool::Ticket> spoken = pool->admit(addr(c.newcomer));
      EXPECT_TRUE(spoken);
      EXPECT_EQ(cuts, 1u);
    }
  }
}

// A connection whose first bytes are in, not yet read by its owner, is not
// cut: in each full share the newcomer cuts the next silent one, and is
// refused when every one there has spoken. One found to have spoken on the
// way counts as opened from then on.
TEST(OpeningPool, AConnectionWhoseBytesAreInIsNotCut) {
  struct Case {
    const char* name;
    std::vector<const char*> held;  // admitted in this order
    std::vector<bool> spoken;       // what each one's probe says
    const char* newcomer;
    int cut;                        // index into held, or -1: refused
    size_t opening;                 // after: the newer ones are not asked
  };
  const Case cases[] = {
      {"its host's share", {"10.0.0.1:1", "10.0.0.1:2"}, {true, false}, "10.0.0.1:3", 1, 1},
      {"its site's share", {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1"}, {true, true, false, false},
       "10.0.0.5:1", 2, 2},
      {"the pool", {"10.0.0.1:1", "10.0.1.1:1", "10.0.2.1:1", "10.0.3.1:1", "10.0.4.1:1", "10.0.5.1:1"},
       {true, false, true, true, true, true}, "10.0.6.1:1", 1, 5},
      {"every one there spoke", {"10.0.0.1:1", "10.0.0.1:2"}, {true, true}, "10.0.0.1:3", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<OpeningPool>(OpeningPoolLimits{6, 2, 4});
    std::vector<OpeningPool::Ticket> held;
    std::vector<int> cut;
    for (size_t i = 0; i < c.held.size(); ++i) {
      std::optional<OpeningPool::Ticket> t = pool->admit(addr(c.held[i]));
      ASSERT_TRUE(t) << c.held[i];
      t->on_cut([&cut, i] { cut.push_back(static_cast<int>(i)); });
      t->on_spoken([spoken = c.spoken[i]] { return spoken; });
      held.push_back(std::move(*t));
    }
    std::optional<OpeningPool::Ticket> t = pool->admit(addr(c.newcomer));
    EXPECT_EQ(t.has_value(), c.cut >= 0);
    EXPECT_EQ(cut, c.cut >= 0 ? std::vector<int>{c.cut} : std::vector<int>{});
    EXPECT_EQ(pool->opening(), c.opening);
  }
}

// Proven connections keep their places while they work: a newcomer to a
// full share that holds no unopened connection takes the place of the
// proven one there that has worked least recently (in the pool, or in its
// host's share), never an opened one; an unopened one still goes first, a
// silent newcomer cuts no one, and a group holds at most its share, its
// member that has worked least recently giving way to a newcomer.
TEST(OpeningPool, ProvenConnectionsGiveWayLeastRecentlyWorkedFirst) {
  OpeningPoolLimits limits{4, 2, 4};
  limits.per_region = 64;
  limits.per_group = 2;
  auto pool = std::make_shared<OpeningPool>(limits);
  OpeningPool::GroupKey key;
  key.fill(7);
  std::map<std::string, OpeningPool::Ticket> held;
  std::vector<std::string> cut;
  struct Step {
    const char* name;
    const char* op;  // admit, silent, proven, opened, worked, group
    const char* who;
    const char* cuts;  // "" or the connection cut; "refused" for a refusal
  };
  const Step steps[] = {
      {"a", "admit", "10.0.1.1:1", ""},
      {"a proven", "proven", "10.0.1.1:1", ""},
      {"b", "admit", "10.0.2.1:1", ""},
      {"b proven", "proven", "10.0.2.1:1", ""},
      {"c", "admit", "10.0.3.1:1", ""},
      {"c proven", "proven", "10.0.3.1:1", ""},
      {"d fills the pool", "admit", "10.0.4.1:1", ""},
      {"d opened", "opened", "10.0.4.1:1", ""},
      {"a works", "worked", "10.0.1.1:1", ""},
      {"a silent newcomer cuts no one", "silent", "10.0.5.1:1", "refused"},
      {"the one that worked least recently goes", "admit", "10.0.5.1:1", "10.0.2.1:1"},
      {"an unopened one goes first", "admit", "10.0.6.1:1", "10.0.5.1:1"},
      {"f proven", "proven", "10.0.6.1:1", ""},
      {"a in the group", "group", "10.0.1.1:1", ""},
      {"f in the group", "group", "10.0.6.1:1", ""},
      {"outside the group, c worked least recently", "admit", "10.0.7.1:1", "10.0.3.1:1"},
      {"g proven", "proven", "10.0.7.1:1", ""},
      {"a full group: its member that worked least recently goes", "group", "10.0.7.1:1", "10.0.1.1:1"},
      {"h of f's host", "admit", "10.0.6.1:2", ""},
      {"h proven", "proven", "10.0.6.1:2", ""},
      {"f works", "worked", "10.0.6.1:1", ""},
      {"a full host: its own that worked least recently goes, not g", "admit", "10.0.6.1:3", "10.0.6.1:2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t cuts_before = cut.size();
    const std::string op = s.op;
    const std::string name = s.who;
    if (op == "admit" || op == "silent") {
      const auto arrival = op == "silent" ? OpeningPool::Arrival::Silent : OpeningPool::Arrival::MaySpeak;
      std::optional<OpeningPool::Ticket> t = pool->admit(addr(name), arrival);
      ASSERT_EQ(t.has_value(), std::string(s.cuts) != "refused");
      if (t) {
        t->on_cut([&cut, name] { cut.push_back(name); });
        held.insert_or_assign(name, std::move(*t));
      }
    } else if (op == "proven") {
      held.at(name).proven();
    } else if (op == "opened") {
      held.at(name).opened();
    } else if (op == "worked") {
      held.at(name).worked();
    } else {
      held.at(name).count_in(key);
    }
    if (*s.cuts && std::string(s.cuts) != "refused") {
      ASSERT_EQ(cut.size(), cuts_before + 1);
      EXPECT_EQ(cut.back(), s.cuts);
    } else {
      EXPECT_EQ(cut.size(), cuts_before);
    }
    EXPECT_LE(pool->held(), limits.total);
    EXPECT_LE(pool->held_in_group(key), limits.per_group);
  }
  EXPECT_EQ(pool->cut_count(), 5u);
  EXPECT_EQ(pool->refused_count(), 1u);
  EXPECT_EQ(pool->held_in_group(key), 2u);
  EXPECT_EQ(pool->proven_count(), 2u);  // f and g
  EXPECT_EQ(pool->opening(), 1u);
  held.clear();
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(pool->held_in_group(key), 0u);
  EXPECT_EQ(pool->proven_count(), 0u);
}

}  // namespace
}  // namespace opening_pool_test
}  // namespace zev

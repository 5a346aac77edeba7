/*
 * Covers what the port mappers share: the error texts, the conversion of a lifetime to whole
 * seconds, and the null mapper. Other tests compare these texts literally, so changing one here
 * affects them too.
 */
#include "core/natmap/port_mapper.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

TEST(PortMapErrorTest, MessagesAreTheDisplayTexts) {
  struct Case {
    PortMapError e;
    const char* text;
  } cases[] = {
      {PortMapError::unavailable(), "unavailable"},
      {PortMapError::timeout(), "timeout"},
      {PortMapError::transport("malformed NAT-PMP response"), "transport: malformed NAT-PMP response"},
      {PortMapError::refused("not-authorized"), "refused: not-authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.message(), c.text);
  }
}

// Fractions are dropped, so 1999 ms gives 1 and 999 ms gives 0. Negative values become 0 instead
// of wrapping to a huge number, and 5,000,000,000 seconds stops at 4294967295.
TEST(PortMapperTest, WholeSecondsAreCappedAtU32) {
  struct Case {
    Duration ttl;
    uint32_t secs;
  } cases[] = {
      {Duration::zero(), 0},
      {std::chrono::milliseconds(999), 0},
      {std::chrono::milliseconds(1999), 1},
      {std::chrono::seconds(3600), 3600},
      {std::chrono::seconds(4294967295LL), 4294967295u},
      {std::chrono::seconds(5'000'000'000LL), 4294967295u},
      {Duration(-5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.count());
    EXPECT_EQ(whole_seconds_u32(c.ttl), c.secs);
  }
}

TEST(NullPortMapperTest, EveryOperationButRemoveIsUnavailable) {
  auto rt = testing::make_runtime(2);
  NullPortMapper null;
  // Texts are collected and checked outside, because the ASSERT macros use a plain return, which a
  // coroutine does not allow.
  auto r = rt->block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto p = co_await null.probe();
    texts.push_back(p.ok() ? "ok" : p.error().message());
    auto i = co_await null.install(4000, std::chrono::seconds(3600));
    texts.push_back(i.ok() ? "ok" : i.error().message());
    auto n = co_await null.renew(PortMapping{});
    texts.push_back(n.ok() ? "ok" : n.error().message());
    // Returns nothing to compare; completing is the whole check.
    co_await null.remove(PortMapping{});
    co_return texts;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"unavailable", "unavailable", "unavailable"}));
}

}  // namespace
}  // namespace zev

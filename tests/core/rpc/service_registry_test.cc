#include "core/rpc/service_registry.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(ServiceRegistry, RecordReplaceAndSignal) {
  ServiceRegistry reg;
  const auto& sig = reg.change_signal();
  reg.record("svc.a", 1);
  EXPECT_EQ(sig.get(), 1u);
  EXPECT_EQ(reg.generation(), 1u);
  // A new registration of the same name at the same scope changes nothing an
  // announcement shows.
  reg.record("svc.a", 2);
  EXPECT_EQ(sig.get(), 1u);
  EXPECT_EQ(reg.find("svc.a")->registration_id, 2u);
  reg.record("svc.a", 3, ServiceScope::OwnerScoped);
  EXPECT_EQ(sig.get(), 2u);
  reg.record("svc.b", 4);
  EXPECT_EQ(reg.names(ServiceScope::Public), std::vector<std::string>{"svc.b"});
  EXPECT_EQ(reg.names(ServiceScope::OwnerScoped), std::vector<std::string>{"svc.a"});
  const auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "svc.a");
  EXPECT_EQ(snap[1].name, "svc.b");
  EXPECT_EQ(reg.removal_generation(), 0u);
}

TEST(ServiceRegistry, OnlyTheWritingRegistrationRemoves) {
  ServiceRegistry reg;
  reg.record("svc", 1);
  reg.record("svc", 2);  // a newer registration took the name over
  const uint64_t fired = reg.change_signal().get();
  EXPECT_FALSE(reg.remove("svc", 1));
  EXPECT_TRUE(reg.contains("svc"));
  EXPECT_EQ(reg.removal_generation(), 0u);
  EXPECT_EQ(reg.change_signal().get(), fired);
  EXPECT_FALSE(reg.remove("other", 2));
  EXPECT_TRUE(reg.remove("svc", 2));
  EXPECT_TRUE(reg.empty());
  EXPECT_EQ(reg.removal_generation(), 1u);
  EXPECT_EQ(reg.change_signal().get(), fired + 1);
  EXPECT_FALSE(reg.remove("svc", 2));
  EXPECT_EQ(reg.removal_generation(), 1u);
}

}  // namespace
}  // namespace zev

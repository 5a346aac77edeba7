#include "core/rpc/service_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "core/zori/channel_delivery.h"

namespace zev {
namespace service_registry_test {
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
  // It is still a registration: an announcement cached before it is stale.
  EXPECT_EQ(reg.generation(), 2u);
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

// The lock rules of registering and retiring a service, as serve_rpc and a
// handle's drop take them: the handler table's entry decides who serves,
// and only the registration that wrote a served entry removes it. Run with
// real threads (and under TSan by the sanitizer build).
struct NoHandler final : ChannelHandler {
  void deliver(SharedBytes, SessionId, ChannelHash, OriginHash, NodeId) override {}
};

std::optional<uint64_t> register_service(ChannelHandlers& handlers, ServiceRegistry& reg,
                                         const std::string& name, ChannelHash ch) {
  std::optional<uint64_t> id = handlers.entry(ch, std::make_shared<NoHandler>());
  if (id) reg.record(name, *id);
  return id;
}

void retire_service(ChannelHandlers& handlers, ServiceRegistry& reg, const std::string& name,
                    ChannelHash ch, uint64_t id) {
  (void)handlers.remove(ch, id);
  reg.remove(name, id);
}

TEST(ServiceRegistryRaces, TwoRegistrationsOfOneServiceOneWins) {
  ChannelHandlers handlers;
  ServiceRegistry reg;
  for (uint64_t round = 0; round < 200; ++round) {
    const std::string name = "race" + std::to_string(round);
    const ChannelHash ch{round + 1};
    std::optional<uint64_t> a;
    std::optional<uint64_t> b;
    std::thread ta([&] { a = register_service(handlers, reg, name, ch); });
    std::thread tb([&] { b = register_service(handlers, reg, name, ch); });
    ta.join();
    tb.join();
    ASSERT_NE(a.has_value(), b.has_value()) << round;
    EXPECT_EQ(reg.find(name)->registration_id, a ? *a : *b);
  }
}

TEST(ServiceRegistryRaces, AnOldDropNeverRemovesTheNewRegistration) {
  ChannelHandlers handlers;
  ServiceRegistry reg;
  const ChannelHash ch{42};
  for (int round = 0; round < 200; ++round) {
    const uint64_t old_id = register_service(handlers, reg, "churn", ch).value();
    std::optional<uint64_t> fresh;
    std::thread drop([&] { retire_service(handlers, reg, "churn", ch, old_id); });
    std::thread serve([&] {
      while (!fresh) fresh = register_service(handlers, reg, "churn", ch);
    });
    drop.join();
    serve.join();
    auto entry = reg.find("churn");
    ASSERT_TRUE(entry) << round;
    EXPECT_EQ(entry->registration_id, *fresh);
    retire_service(handlers, reg, "churn", ch, *fresh);
    EXPECT_FALSE(reg.contains("churn"));
  }
}

}  // namespace
}  // namespace service_registry_test
}  // namespace zev

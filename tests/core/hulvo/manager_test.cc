#include "core/hulvo/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "hulvo_test_support.h"

namespace zev {
namespace {

class RecordingWiring : public ReplicationWiring {
 public:
  Status<HulvoError> start(const HulvoFile&, const ChannelId& id, const ReplicationRegistration&) override {
    started.push_back(id);
    return {};
  }
  std::vector<ChannelId> started;
};

ReplicationConfig replication() {
  ReplicationConfig r;
  r.factor = 2;
  return r;
}

TEST(Hulvo, AuthorizationSetGuardsEveryOpen) {
  Hulvo store;
  store.with_identity(1, 2);
  auto set = std::make_shared<ChannelAuthSet>();
  set->insert(ChannelAuthKey{1, 2, "allowed"});
  set->insert(ChannelAuthKey{9, 9, "elsewhere"});
  store.with_authorization(set);
  EXPECT_TRUE(HulvoFile::open(store, "allowed", HulvoFileConfig{}).ok());
  EXPECT_EQ(HulvoFile::open(store, "elsewhere", HulvoFileConfig{}).error(), HulvoError::unauthorized());
  HulvoFileConfig persistent;
  persistent.persistent = true;
  EXPECT_EQ(HulvoFile::open(store, "other", persistent).error(), HulvoError::unauthorized());
}

TEST(Hulvo, ReplicatedOpensNeedWiringAndTheSameSettingsOnReopen) {
  Hulvo store;
  HulvoFileConfig rep;
  rep.replication = replication();
  EXPECT_EQ(HulvoFile::open(store, "r", rep).error().message(),
            "channel error: HulvoFileConfig::replication requires Hulvo::enable_replication(mesh)");
  EXPECT_TRUE(HulvoFile::open(store, "r", HulvoFileConfig{}).ok());

  HulvoFileConfig invalid;
  invalid.replication = replication();
  invalid.replication->factor = 0;
  EXPECT_EQ(HulvoFile::open(store, "x", invalid).error().message(),
            "channel error: replication config invalid: replication factor 0 below minimum 1");

  auto wiring = std::make_shared<RecordingWiring>();
  store.enable_replication(wiring);
  ASSERT_TRUE(HulvoFile::open(store, "rr", rep).ok());
  EXPECT_EQ(wiring->started, (std::vector<ChannelId>{ChannelId::derive("rr")}));

  HulvoFileConfig other = rep;
  other.replication->factor = 3;
  struct Case {
    const char* name;
    HulvoFileConfig cfg;
    const char* text;
  };
  const Case cases[] = {
      {"rr", HulvoFileConfig{}, "reopen of 'rr' omitted the replication config; the original opened with replication"},
      {"rr", other, "reopen of 'rr' supplied a replication config different from the original"},
      {"r", rep, "reopen of 'r' specified a replication config; the original opened without replication"},
  };
  for (const auto& c : cases) {
    auto r = HulvoFile::open(store, c.name, c.cfg);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  HulvoFileConfig same = rep;
  same.fsync_policy = FsyncPolicy::every_n(3);  // other fields are ignored on reopen
  auto again = HulvoFile::open(store, "rr", same);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->config().fsync_policy, FsyncPolicy::never());
  EXPECT_EQ(wiring->started.size(), 1u);
}

TEST(Hulvo, CopiesShareTheTableAndConcurrentOpensGetOneFile) {
  testing::TempDir tmp;
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  Hulvo copy = store;
  HulvoFileConfig cfg;
  cfg.persistent = true;
  std::vector<std::optional<HulvoFile>> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = HulvoFile::open(i % 2 ? copy : store, "same", cfg).value(); });
  }
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_TRUE(g->same_file(*got[0]));
  EXPECT_EQ(copy.all_files().size(), 1u);
}

}  // namespace
}  // namespace zev

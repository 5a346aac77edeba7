/*
 * Opens channels through HulvoFile::open and checks what the store decides about them: who may
 * open, which settings a reopen must repeat, and when a file may leave the table. Copies of a
 * store share that table, so a second open of a name yields the file already there. Release is
 * tested against other handles, memory-only files and a failing fsync, since a file may leave only
 * when its content is not lost with it.
 */
#include "core/hulvo/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hulvo/segment.h"
#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"

namespace zev {
namespace {

class RecordingWiring : public ReplicationWiring {
 public:
  // Notes the channel and reports success without replicating anything, so a test can count how
  // often the store started replication.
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
  // This name is in the set, but under identity 9, 9. The store has identity 1, 2, so a match on
  // the name alone must not let it in.
  set->insert(ChannelAuthKey{9, 9, "elsewhere"});
  store.with_authorization(set);
  EXPECT_TRUE(HulvoFile::open(store, "allowed", HulvoFileConfig{}).ok());
  EXPECT_EQ(HulvoFile::open(store, "elsewhere", HulvoFileConfig{}).error(), HulvoError::unauthorized());
  // The store has no persistent directory, yet the expected error is still unauthorized: the
  // authorization check has to come before the directory matters.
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
  // The refused open above must leave nothing behind under "r", or this plain open would meet a
  // replicated entry and fail. It also sets up the last mismatch case below.
  EXPECT_TRUE(HulvoFile::open(store, "r", HulvoFileConfig{}).ok());

  HulvoFileConfig invalid;
  invalid.replication = replication();
  invalid.replication->factor = 0;
  // Wiring is missing here too, but the bad factor is what gets reported, so the config is
  // validated first.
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
  // A reopen can differ in three ways: it drops the config, changes it (factor 2 against 3), or
  // adds one to a file opened without.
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
  // The file keeps the policy of its first open, and the wiring count stays at 1 because a reopen
  // does not start replication again.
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
    // Odd threads open through the copy and even ones through the original. Each writes just its
    // own slot of a vector sized beforehand, so the results need no lock.
    ts.emplace_back([&, i] { got[i] = HulvoFile::open(i % 2 ? copy : store, "same", cfg).value(); });
  }
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_TRUE(g->same_file(*got[0]));
  EXPECT_EQ(copy.all_files().size(), 1u);
}

// A released file leaves the table, and its segment (descriptors, lock and
// content) goes with the caller's handle; a reopen reads it back. While
// anyone else holds a handle nothing changes, and a memory-only file never
// leaves: its content is the table's.
TEST(Hulvo, ReleaseLetsGoOfAPersistentFileNobodyElseHolds) {
  testing::TempDir tmp;
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  HulvoFileConfig cfg;
  cfg.persistent = true;
  std::optional<HulvoFile> file = HulvoFile::open(store, "kept", cfg).value();
  ASSERT_TRUE(file->append(hulvo_test::bytes_of("one")).ok());
  {
    // This second handle is what makes release return false, which is a refusal and not an error.
    // It is dropped at the end of the block, so the release further down can succeed.
    const HulvoFile other = *file;
    EXPECT_FALSE(store.release(*file).value());
  }
  EXPECT_FALSE(file->is_closed());
  EXPECT_TRUE(store.find("kept"));
  ASSERT_TRUE(file->append(hulvo_test::bytes_of("two")).ok());

  EXPECT_TRUE(store.release(*file).value());
  EXPECT_TRUE(file->is_closed());
  EXPECT_FALSE(store.find("kept"));
  EXPECT_TRUE(store.release(*file).value());  // the table no longer holds it
  // A weak pointer watches the segment without keeping it alive; a shared one would make the
  // expiry check fail.
  const std::weak_ptr<DiskSegment> segment = file->disk();
  file.reset();
  EXPECT_TRUE(segment.expired());

  file = HulvoFile::open(store, "kept", cfg).value();
  EXPECT_EQ(hulvo_test::texts(file->read_range(0, 10)), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(file->append(hulvo_test::bytes_of("three")).ok());

  const HulvoFile memory = HulvoFile::open(store, "memory", HulvoFileConfig{}).value();
  // Here release gives an error, unlike the plain false for a file that someone else still holds.
  EXPECT_FALSE(store.release(memory).ok());
  EXPECT_TRUE(store.find("memory"));
}

// A flush that fails on the way out keeps the file in the table and open,
// and every later flush reports the failure: bytes the kernel dropped are
// never claimed durable.
TEST(Hulvo, ReleaseWhoseFlushFailsKeepsTheFileAndItsFailure) {
  testing::TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  Hulvo store;
  store.with_persistent_dir(tmp.path()).with_file_ops(ops);
  HulvoFileConfig cfg;
  cfg.persistent = true;
  HulvoFile file = HulvoFile::open(store, "failing", cfg).value();
  ASSERT_TRUE(file.append(hulvo_test::bytes_of("one")).ok());
  // The fault is armed after the append, so it hits the flush made by release. The full_flush at
  // the end must fail as well, although no second fault is set.
  ops.fail_nth(FileOp::Fsync, 1, EIO);
  EXPECT_FALSE(store.release(file).ok());
  EXPECT_FALSE(file.is_closed());
  EXPECT_TRUE(store.find("failing"));
  EXPECT_FALSE(file.full_flush().ok());
}

}  // namespace
}  // namespace zev

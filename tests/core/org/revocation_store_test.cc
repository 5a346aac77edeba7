/*
 * Tests the store that keeps revocation floors in memory and in a state file with a ".lock"
 * sidecar beside it. Floors come in as signed bundles through apply_bundle, which merges them with
 * the file and the live view, writes the result durably, publishes a new view and tells the
 * listeners. Most tests disturb one part of that path, such as the file, the sidecar, a write step
 * or a running callback. They then compare the view in memory with what a separate load finds on
 * disk.
 */
#include "core/org/revocation_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/org/org_support.h"
#include "core/org/revocation_state_file.h"
#include "platform/faulty_file_ops.h"
#include "platform/log_capture.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace revocation_store_test {
namespace {

using Kind = RevocationStoreError::Kind;
using testing::kOrgNow;

EntityId member(uint8_t b) {
  EntityId e;
  e.bytes.fill(b);
  return e;
}

// Signed by default with the key org() is derived from, so the floors land under org(); another
// seed signs for another organization.
OrgFloors bundle(const std::map<EntityId, uint32_t>& floors, uint8_t seed = 1) {
  auto b = OrgFloors::issue_at(testing::org_key(seed), floors, kOrgNow);
  EXPECT_TRUE(b.ok());
  return *b;
}

const OrgId& org() {
  static const OrgId id = testing::org_key(1).org_id();
  return id;
}

// Reads the file without going through the store, so a test can tell what was persisted from what
// is merely live. A missing or unreadable file fails the test and yields an empty map.
FloorMap on_disk(const std::string& path) {
  auto m = load_persisted_revocation_state(path);
  EXPECT_TRUE(m.ok() && m->has_value());
  return m.ok() && m->has_value() ? **m : FloorMap{};
}

class RevocationStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "revocation-state.json"; }
  // Creates the state file on the first call and opens the existing one after that. On failure it
  // returns null, which is why callers assert the handle before using it.
  RevocationStore::Handle fresh() {
    auto s = RevocationStore::open_for_adoption(path(), StateExpectation::MayBeFresh);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? *s : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(RevocationStoreTest, FreshAdoptionCreatesAnEmptyFile) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // Creating the file is not a publication, so the count starts at 0.
  EXPECT_EQ(s->view().publication_generation, 0u);
  EXPECT_TRUE(s->floors_snapshot()->empty());
  EXPECT_EQ(testing::read_text(path()), "{\n  \"version\": 1,\n  \"floors\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
}

TEST_F(RevocationStoreTest, MissingFileIsRefusedWhenStateExisted) {
  LogCapture logs;
  auto must = RevocationStore::open_for_adoption(path(), StateExpectation::MustExist);
  ASSERT_FALSE(must.ok());
  EXPECT_EQ(must.error().kind, Kind::StateFileMissing);
  // A sidecar without a state file is a sign that state once existed. Even MayBeFresh is then
  // refused, because starting empty would drop floors that had been enforced.
  testing::write_text(path() + ".lock", "");
  auto fresh_but_sidecar = RevocationStore::open_for_adoption(path(), StateExpectation::MayBeFresh);
  ASSERT_FALSE(fresh_but_sidecar.ok());
  EXPECT_EQ(fresh_but_sidecar.error().kind, Kind::StateFileMissing);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.find("refusing to re-create it as EMPTY") != std::string::npos &&
        line.find("sidecar_predates_us=true") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  auto existing = RevocationStore::open_existing(path());
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().kind, Kind::StateFileMissing);
  // None of the three refusals may leave a file behind, or the next opening would accept it as
  // genuine empty state.
  EXPECT_FALSE(::access(path().c_str(), F_OK) == 0);
}

TEST_F(RevocationStoreTest, ReopeningSharesTheStoreAndKeepsHigherLiveFloors) {
  auto a = fresh();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->apply_bundle(bundle({{member(1), 5}})).ok());
  const uint64_t g = a->view().publication_generation;
  // Another writer puts a lower floor in the file.
  ASSERT_EQ(durable_write_file(path(), serialize_persisted_state({{{org(), member(1)}, 3}})).state,
            DurableWriteState::Published);
  LogCapture logs;
  // While a handle is alive, opening the same path returns the same store. The file's 3 is merged
  // with the live 5 by taking the maximum, so the floor stays at 5, one publication is added and
  // the lagging file is logged once.
  auto b = RevocationStore::open_existing(path());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->get(), a.get());
  EXPECT_EQ(a->view().publication_generation, g + 1);
  EXPECT_EQ(floor_of(*a->floors_snapshot(), org(), member(1)), 5u);
  size_t behind = 0;
  for (const auto& line : logs.lines()) behind += line.find("BEHIND") != std::string::npos;
  EXPECT_EQ(behind, 1u);
}

// The file is rewritten from the maximum of file, live view and bundle, so
// a file that fell behind the view cannot roll floors back at restart.
TEST_F(RevocationStoreTest, ApplyPersistsTheLiveViewOverABehindFile) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->apply_bundle(bundle({{member(1), 5}})).ok());
  ASSERT_EQ(durable_write_file(path(), serialize_persisted_state({})).state,
            DurableWriteState::Published);
  auto raised = s->apply_bundle(bundle({{member(2), 1}}));
  ASSERT_TRUE(raised.ok());
  // Only member 2 is reported. Member 1 is put back into the file too, but its floor of 5 was
  // already live, so it did not rise.
  EXPECT_EQ(*raised, (std::vector<RaisedFloor>{{org(), member(2), 1}}));
  EXPECT_EQ(on_disk(path()), (FloorMap{{{org(), member(1)}, 5}, {{org(), member(2)}, 1}}));
  // Even a bundle that raises nothing repairs a behind file.
  ASSERT_EQ(durable_write_file(path(), serialize_persisted_state({})).state,
            DurableWriteState::Published);
  ASSERT_TRUE(s->apply_bundle(bundle({{member(1), 2}})).ok());
  EXPECT_EQ(on_disk(path()), (FloorMap{{{org(), member(1)}, 5}, {{org(), member(2)}, 1}}));
}

TEST_F(RevocationStoreTest, BundleThatRaisesNothingWritesNothing) {
  auto s = fresh();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->apply_bundle(bundle({{member(1), 5}})).ok());
  const uint64_t g = s->view().publication_generation;
  FaultyFileOps ops(default_file_ops());
  // 4 is below the live 5, and a floor of 0 adds nothing. Without a rename the file was not
  // replaced, yet the generation still moves by one.
  auto r = s->apply_bundle(bundle({{member(1), 4}, {member(2), 0}}), ops);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(ops.calls(FileOp::Rename), 0u);
  EXPECT_EQ(s->view().publication_generation, g + 1);
}

TEST_F(RevocationStoreTest, RejectedBundleLeavesTheFile) {
  auto s = fresh();
  ASSERT_TRUE(s);
  OrgFloors b = bundle({{member(1), 5}});
  // Changing a field after signing makes the signature wrong while the bundle stays well formed.
  b.issued_at ^= 1;
  LogCapture logs;
  auto r = s->apply_bundle(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RevocationStoreError::bundle_rejected(OrgAuthorityError::InvalidSignature));
  EXPECT_TRUE(on_disk(path()).empty());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    logged |= line.find("rejecting revocation bundle, keeping last-good persisted floors: "
                        "invalid signature") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RevocationStoreTest, DeletedFileIsAnIoErrorOnApply) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // The store had the file when it was opened, so its absence now is an error. Apply does not
  // quietly create it again.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  auto r = s->apply_bundle(bundle({{member(1), 5}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::StateIo);
}

TEST_F(RevocationStoreTest, RecreatedSidecarForksNothing) {
  auto s = fresh();
  ASSERT_TRUE(s);
  // A new inode while the old one still exists, so the numbers differ.
  testing::write_text(path() + ".new", "");
  // The live store is tied to the sidecar it opened. With another one in its place, two writers
  // could lock different files and both believe they are alone, so opening and applying are both
  // refused.
  ASSERT_EQ(::rename((path() + ".new").c_str(), (path() + ".lock").c_str()), 0);
  auto again = RevocationStore::open_existing(path());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::SidecarIdentityMismatch);
  EXPECT_EQ(s->apply_bundle(bundle({{member(1), 5}})).error().kind,
            Kind::SidecarIdentityMismatch);
  // Once the last handle is gone, no store is bound to the old sidecar, and the new one is
  // accepted.
  s.reset();
  EXPECT_TRUE(RevocationStore::open_existing(path()).ok());
}

TEST_F(RevocationStoreTest, BackingPathRefusals) {
  testing::write_text(dir_ / "real.json", "{}");
  ASSERT_EQ(::symlink((dir_ / "real.json").c_str(), (dir_ / "link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"link.json", "fifo.json"}) {
    auto p = canonical_backing_path(dir_ / name);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_NE(p.error().detail.find("refusing non-regular backing path"), std::string::npos);
  }
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "sub").c_str(), (dir_ / "sublink").c_str()), 0);
  // A symlinked directory is resolved, unlike a symlink in the place of the file itself, and the
  // file need not exist yet. A path ending in a slash has no file name and is refused.
  auto resolved = canonical_backing_path(dir_ / "sublink/state.json");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, memoized_canonical_path(dir_ / "sub") + "/state.json");
  EXPECT_FALSE(canonical_backing_path(dir_ / "sub/").ok());
}

TEST_F(RevocationStoreTest, GenerationFreezesOnceAtTheTop) {
  auto s = fresh();
  ASSERT_TRUE(s);
  s->set_publication_generation_for_testing(std::numeric_limits<uint64_t>::max() - 1);
  LogCapture logs;
  const std::string text =
      "org revocation: publication generation space exhausted; the generation is frozen and "
      "every generation-based currentness check must now fail closed";
  // Empty bundles advance the generation too. Starting one below the maximum, three applies would
  // run past it; instead the value stops there and the warning is logged once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->apply_bundle(bundle({})).ok());
  EXPECT_EQ(s->view().publication_generation, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(s->view().frozen);
  EXPECT_EQ(logs.count(text), 1u);
}

// Every step of the durable write fails once: before the rename nothing is
// published; a failed directory flush publishes, poisons, and the next
// apply recovers.
TEST_F(RevocationStoreTest, EachDurableWriteStepFailsOnce) {
  // nth picks the call to fail. The temporary file is the third open of an apply, and the two
  // flushes are told apart by order: first the file, then, after the rename, its directory.
  struct Case {
    const char* name;
    FileOp op;
    uint64_t nth;
    Kind want;
  } cases[] = {
      {"temp create", FileOp::Open, 3, Kind::StateIo},
      {"write", FileOp::Write, 1, Kind::StateIo},
      {"file flush", FileOp::Fsync, 1, Kind::StateIo},
      {"rename", FileOp::Rename, 1, Kind::StateIo},
      {"directory flush", FileOp::Fsync, 2, Kind::DurabilityUncertain},
  };
  // Each case takes a member not used before, whose floor is still 0, so a failed write cannot be
  // mistaken for a floor left by an earlier case.
  uint8_t m = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fresh();
    ASSERT_TRUE(s);
    std::vector<std::vector<RaisedFloor>> heard;
    auto sub = s->subscribe([&](const std::vector<RaisedFloor>& r) { heard.push_back(r); });
    const FloorMap before = on_disk(path());
    FaultyFileOps ops(default_file_ops());
    ops.fail_nth(c.op, c.nth, EIO);
    auto r = s->apply_bundle(bundle({{member(m), 7}}), ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.want) << r.error().message();
    if (c.want == Kind::StateIo) {
      EXPECT_EQ(floor_of(*s->floors_snapshot(), org(), member(m)), 0u);
      EXPECT_EQ(on_disk(path()), before);
      EXPECT_FALSE(s->poisoned());
      EXPECT_TRUE(heard.empty());
    } else {
      // The rename has already happened, so the new floor is in the file and must be enforced,
      // although apply returns an error. What is unknown is whether the rename would outlast a
      // power loss.
      EXPECT_EQ(floor_of(*s->floors_snapshot(), org(), member(m)), 7u);
      EXPECT_EQ(floor_of(on_disk(path()), org(), member(m)), 7u);
      EXPECT_TRUE(s->poisoned());
      ASSERT_EQ(heard.size(), 1u);
      // A recovery attempt that fails again keeps the poison.
      FaultyFileOps again(default_file_ops());
      again.fail_nth(FileOp::Fsync, 1, EIO);
      EXPECT_EQ(s->apply_bundle(bundle({}), again).error().kind, Kind::PathPoisoned);
      EXPECT_TRUE(s->poisoned());
      // A good one clears it and republishes.
      ASSERT_TRUE(s->apply_bundle(bundle({})).ok());
      EXPECT_FALSE(s->poisoned());
      ASSERT_EQ(heard.size(), 2u);
      // Recovery raised no floor, so the listener is called with an empty list.
      EXPECT_TRUE(heard[1].empty());
    }
    // The next good apply lands.
    ASSERT_TRUE(s->apply_bundle(bundle({{member(m), 8}})).ok());
    EXPECT_EQ(floor_of(on_disk(path()), org(), member(m)), 8u);
    ++m;
  }
}

TEST_F(RevocationStoreTest, ListenersAndTheirGates) {
  auto s = fresh();
  ASSERT_TRUE(s);
  std::atomic<int> calls{0};
  auto sub = s->subscribe([&](const std::vector<RaisedFloor>&) { ++calls; });
  // A rise with nothing in it reaches no listener, whereas a republish calls them even though it
  // has no floors to name.
  s->notify_floor_rise({});
  EXPECT_EQ(calls.load(), 0);
  s->notify_floor_republish();
  EXPECT_EQ(calls.load(), 1);
  sub.release();
  s->notify_floor_republish();
  EXPECT_EQ(calls.load(), 1);

  // A callback releasing its own subscription returns at once.
  ListenerSubscription self;
  self = s->subscribe([&](const std::vector<RaisedFloor>&) {
    ++calls;
    self.release();
  });
  s->notify_floor_republish();
  s->notify_floor_republish();
  // The first republish takes the count from 1 to 2 and ends the subscription inside the callback,
  // so the second finds no listener.
  EXPECT_EQ(calls.load(), 2);

  // A release from another thread waits for the running callback.
  std::atomic<bool> inside{false}, let_go{false}, released{false};
  auto slow = s->subscribe([&](const std::vector<RaisedFloor>&) {
    inside = true;
    while (!let_go) std::this_thread::yield();
  });
  std::thread notifier([&] { s->notify_floor_republish(); });
  // The release must start while the callback is running; otherwise there would be nothing for it
  // to wait for.
  testing::eventually([&] { return inside.load(); });
  std::thread releaser([&] {
    slow.release();
    released = true;
  });
  std::this_thread::yield();
  // let_go is still false, so the callback cannot have returned, and a release that waits for it
  // cannot have finished, however the threads are scheduled.
  EXPECT_FALSE(released.load());
  // Has to come before the joins: the releaser waits for the callback, and the callback waits for
  // this flag.
  let_go = true;
  releaser.join();
  notifier.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace revocation_store_test
}  // namespace zev

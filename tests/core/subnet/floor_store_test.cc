/*
 * Tests the file that keeps accepted floor facts across restarts, from its byte layout up to
 * rebuilding the floors at startup. The store replaces its snapshot on each append, and the tests
 * read or plant that file behind its back to see what is really on disk. Injected file errors
 * separate a failure before the rename, after which the store goes on, from one after it, which
 * stops later appends. The last tests replay records into a SubnetFloorState, where one
 * unacceptable record refuses the whole start.
 */
#include "core/subnet/floor_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>

#include "core/subnet/credential_verification.h"
#include "core/subnet/subnet_support.h"
#include "platform/blake3.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/log_capture.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// A file that cannot be opened reads as empty, so a missing snapshot shows up as a size or content
// mismatch.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place, without the store's lock or its replacement step. The tests call
// it when no store is open on the directory.
void write_file(const std::string& path, ByteSpan b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class FloorStore : public ::testing::Test {
 protected:
  FloorStore() {
    // The root key is both the authority and its one root. Facts signed by another key under its
    // own name therefore belong to an unconfigured authority.
    config_.authority = root_.entity_id().bytes;
    config_.roots = {root_.entity_id().bytes};
    config_.grant_lifetime = kMaxSubnetGrantTtlSecs;
  }
  std::string dir() const { return tmp_ / "subnet-floors"; }
  std::string snapshot() const { return dir() + "/enrollment.snapshot"; }
  // Takes the revision first and the floor second, while the signing call wants them the other way
  // round: revocation(1, 3) is revision 1 with floor 3.
  Bytes revocation(uint64_t revision, uint32_t floor) const {
    return SubnetControlFact{*sign_revocation_floor_fact(root_, root_.entity_id(), subnet(3, 7), 4,
                                                         floor, revision, kSubnetNow)}
        .encode();
  }
  // The given key signs and also names the authority, so passing a key other than root_ yields a
  // valid fact of a foreign authority.
  Bytes subject(uint64_t revision, uint32_t floor, const EntityKeypair& root) const {
    return SubnetControlFact{*sign_subject_floor_fact(root, root.entity_id(), subnet(3, 7), 4,
                                                      subnet_key(3).entity_id(), 1, floor,
                                                      revision, kSubnetNow)}
        .encode();
  }

  testing::TempDir tmp_;
  EntityKeypair root_ = subnet_key(1);
  SubnetAuthorityConfig config_;
};

TEST_F(FloorStore, CreatesEmptyAndKeepsAppendsAcrossReopen) {
  {
    // The inner scope closes this store before the next open. Otherwise the second open would meet
    // a live owner instead of testing what was kept on disk.
    auto store = SubnetFloorStore::open(dir());
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*store)->record_count(), 0u);
    // Opening already writes a file, with no records in it. A new store is thus a valid snapshot
    // and not a missing one.
    EXPECT_EQ(read_file(snapshot()).size(), kFloorStoreEmptySize);
    ASSERT_TRUE((*store)->append(revocation(1, 3)).ok());
    ASSERT_TRUE((*store)->append(subject(1, 2, root_)).ok());
  }
  auto again = SubnetFloorStore::open(dir());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->records(), (std::vector<Bytes>{revocation(1, 3), subject(1, 2, root_)}));
}

TEST_F(FloorStore, PeerReadsAndWritesTheSameFile) {
  if (!testing::have_subnet_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  // Facts of both kinds. The two writers are compared byte for byte, so the layout and the digest
  // must agree and not just the decoded records.
  const std::vector<Bytes> records{revocation(1, 3), subject(2, 5, root_)};
  auto lines = testing::run_subnet_peer(
      "print(sp.floor_store([]).hex())\n"
      "print(sp.floor_store([" + testing::py_bytes(records[0]) + ", " +
      testing::py_bytes(records[1]) + "]).hex())\n"
      "print(len(sp.check_floor_store(" + testing::py_bytes(encode_floor_store(records)) + ")))\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], hex_encode(encode_floor_store({})));
  EXPECT_EQ(lines[1], hex_encode(encode_floor_store(records)));
  EXPECT_EQ(lines[2], "2");
  auto theirs = hex_decode(lines[1]);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(*decode_floor_store(*theirs), records);
}

TEST_F(FloorStore, DecodeRefusesDamage) {
  const Bytes good = encode_floor_store({revocation(1, 3), subject(2, 5, root_)});
  // Covers the header, the records and the digest itself, so no byte of the file can change
  // unnoticed.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes m = good;
    m[i] ^= 0x80;
    ASSERT_FALSE(decode_floor_store(m).ok()) << "flip at " << i;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decode_floor_store(longer).ok());

  // Re-digested bodies: only the layout is wrong.
  auto redigest = [](Bytes body) {
    // Computed over the whole body under the store's context string and put at the end. This gets
    // a case past the digest check, so that a refusal must come from the layout.
    ByteArray<32> d{};
    Blake3::derive_key(kFloorStoreDigestContext).update(body).finalize(d);
    body.insert(body.end(), d.begin(), d.end());
    return body;
  };
  // Builds the header by hand: four magic bytes, a two-byte version and a four-byte count, low
  // byte first. The count is passed apart from the records so that it can disagree with them.
  auto body_of = [](std::initializer_list<Bytes> records, uint32_t count, uint16_t version = 1) {
    Bytes b{'R', 'M', 'S', 'F', static_cast<uint8_t>(version), 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    for (const Bytes& r : records) {
      // The record length takes two bytes, low byte first: 192 becomes C0 00.
      b.push_back(static_cast<uint8_t>(r.size()));
      b.push_back(static_cast<uint8_t>(r.size() >> 8));
      b.insert(b.end(), r.begin(), r.end());
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
  };
  // A record may be 1 to 191 bytes long, and what it contains is not looked at here: 191 bytes of
  // ones are accepted. An empty body with a good digest fails for lack of a header, and 31 bytes
  // are too short for a digest.
  const Case cases[] = {
      {"one record, count 2", redigest(body_of({Bytes(158, 1)}, 2)), false},
      {"record length 0", redigest(body_of({Bytes{}}, 1)), false},
      {"record length 192", redigest(body_of({Bytes(192, 1)}, 1)), false},
      {"record length 191", redigest(body_of({Bytes(191, 1)}, 1)), true},
      {"version 2", redigest(body_of({}, 0, 2)), false},
      {"count 65,537", redigest(body_of({}, 65537)), false},
      {"wrong magic", redigest(Bytes{'R', 'M', 'S', 'G', 1, 0, 0, 0, 0, 0}), false},
      {"digest only", redigest(Bytes{}), false},
      {"31 bytes", Bytes(31, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_floor_store(c.file);
    EXPECT_EQ(d.ok(), c.ok);
    if (!d.ok()) {
      // The message is the same whatever is wrong, so callers cannot tell the kinds of damage
      // apart by it.
      EXPECT_EQ(d.error().message(), "subnet floor store is corrupt");
    }
  }
}

TEST_F(FloorStore, CorruptFileRefusesToOpenAndStaysAsItWas) {
  { ASSERT_TRUE(SubnetFloorStore::open(dir()).ok()); }
  Bytes damaged = encode_floor_store({revocation(1, 3)});
  // The header takes 10 bytes and the first length 2, so offset 20 lies inside the first record.
  damaged[20] ^= 1;
  write_file(snapshot(), damaged);
  auto store = SubnetFloorStore::open(dir());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "subnet floor store is corrupt");
  // Opening neither repairs the file nor starts an empty one in its place. An empty one would
  // silently forget the floors.
  EXPECT_EQ(read_file(snapshot()), damaged);
}

TEST_F(FloorStore, FullStoreRefusesTheNextAppendUntouched) {
  { ASSERT_TRUE(SubnetFloorStore::open(dir()).ok()); }
  // One-byte records keep the full file small. They are no facts, but opening checks the layout
  // only; replay is where facts are decoded.
  std::vector<Bytes> records(kFloorStoreMaxRecords, Bytes{7});
  write_file(snapshot(), encode_floor_store(records));
  auto store = SubnetFloorStore::open(dir());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->record_count(), kFloorStoreMaxRecords);
  const Bytes before = read_file(snapshot());
  auto s = (*store)->append(revocation(1, 3));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), SubnetError::StateNotPersisted);
  // The old records stay as they were. None is dropped to make room.
  EXPECT_EQ(read_file(snapshot()), before);
}

TEST_F(FloorStore, AppendRefusesOversizedFact) {
  auto store = SubnetFloorStore::open(dir());
  ASSERT_TRUE(store.ok());
  // Both ends of the length rule. Writing either record would make a file that the decoder refuses
  // at the next open.
  EXPECT_FALSE((*store)->append(Bytes(192, 1)).ok());
  EXPECT_FALSE((*store)->append(Bytes{}).ok());
  EXPECT_EQ((*store)->record_count(), 0u);
}

TEST_F(FloorStore, FailedReplacementKeepsTheOldFile) {
  // Declared before the store, so it is destroyed after it. The store uses it for its file
  // operations.
  FaultyFileOps ops(default_file_ops());
  auto store = SubnetFloorStore::open(dir(), ops);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->append(revocation(1, 3)).ok());
  const Bytes before = read_file(snapshot());

  ops.inject({FileOp::Rename, "", 1, 1, EIO});
  auto s = (*store)->append(revocation(2, 4));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), SubnetError::StateNotPersisted);
  EXPECT_EQ(read_file(snapshot()), before);
  // The count follows the disk. If it ran ahead, the store would claim a record that the file does
  // not have.
  EXPECT_EQ((*store)->record_count(), 1u);
  EXPECT_FALSE((*store)->uncertain());
  // A failure before the rename leaves the store usable.
  EXPECT_TRUE((*store)->append(revocation(2, 4)).ok());
  // The retried fact is there once, directly after the first, so the failed attempt left no trace.
  EXPECT_EQ(*decode_floor_store(read_file(snapshot())),
            (std::vector<Bytes>{revocation(1, 3), revocation(2, 4)}));
}

TEST_F(FloorStore, UncertainReplacementRefusesLaterAppends) {
  FaultyFileOps ops(default_file_ops());
  auto store = SubnetFloorStore::open(dir(), ops);
  ASSERT_TRUE(store.ok());
  LogCapture logs;
  // A rename is durable only once its directory is synced. When that sync fails, the new file may
  // be in place now and gone after a crash, so the store can no longer say which one it has.
  ops.fail_path(FileOp::Fsync, std::filesystem::absolute(dir()).string(), EIO);
  auto s = (*store)->append(revocation(1, 3));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), SubnetError::StateNotPersisted);
  EXPECT_TRUE((*store)->uncertain());
  // With the disk working again, the next refusal can come only from what the store remembers.
  ops.clear_faults();
  const Bytes after = read_file(snapshot());
  EXPECT_FALSE((*store)->append(revocation(2, 4)).ok());
  EXPECT_EQ(read_file(snapshot()), after);
  // Two appends were refused, but the warning is logged once.
  EXPECT_EQ(logs.count("subnet: floor store durability uncertain; later floors stay in memory only"), 1u);
}

TEST_F(FloorStore, SecondOwnerIsRefused) {
  auto store = SubnetFloorStore::open(dir());
  ASSERT_TRUE(store.ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit, which skips destructors, so its inherited copy of the temporary
  // directory object does not delete the parent's files. 7 means that the open was refused and 0
  // that it got through.
  if (child == 0) _exit(SubnetFloorStore::open(dir()).ok() ? 0 : 7);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that crashed from one that was refused.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(FloorStore, AppendLaterKeepsSubmissionOrder) {
  auto store = SubnetFloorStore::open(dir());
  ASSERT_TRUE(store.ok());
  BlockingPool pool;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The callbacks hold these locals by reference, so the test waits for the count
  // to reach 20 before it leaves.
  int done = 0;
  for (uint64_t i = 1; i <= 20; ++i) {
    (*store)->append_later(revocation(i, static_cast<uint32_t>(i)), pool,
                           [&](Status<SubnetError> s) {
                             EXPECT_TRUE(s.ok());
                             std::lock_guard lock(mu);
                             ++done;
                             cv.notify_all();
                           });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 20; }));
  }
  // Reads the file while the store is still open. The callbacks have reported success, so the
  // records must already be on disk and not just queued.
  auto records = *decode_floor_store(read_file(snapshot()));
  ASSERT_EQ(records.size(), 20u);
  // Record i - 1 must hold revision i. Appends that overtook each other on the pool would show up
  // here.
  for (uint64_t i = 1; i <= 20; ++i) EXPECT_EQ(records[i - 1], revocation(i, static_cast<uint32_t>(i)));
  pool.shutdown(std::chrono::milliseconds(1000));
}

// The node lets go of its store at shutdown while an append may still be
// draining on the pool: the drain keeps the store alive until it ends, and
// every accepted append still lands.
TEST_F(FloorStore, AStoreLetGoWhileItsAppendsDrainLivesUntilTheyEnd) {
  auto opened = SubnetFloorStore::open(dir());
  ASSERT_TRUE(opened.ok());
  // Moved out of the result, so opened keeps no second reference that would hold the store alive.
  std::shared_ptr<SubnetFloorStore> store = std::move(opened).value();
  // Watches the store without owning it.
  const std::weak_ptr<SubnetFloorStore> watch = store;
  BlockingPool pool;
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  int done = 0;
  // Two appends, so that the second is still outstanding while the first callback blocks.
  for (uint64_t i = 1; i <= 2; ++i) {
    store->append_later(revocation(i, static_cast<uint32_t>(i)), pool, [&](Status<SubnetError> s) {
      EXPECT_TRUE(s.ok());
      // A unique_lock because the wait below has to release mu. Otherwise the test thread could
      // not get in to let go of the store.
      std::unique_lock lock(mu);
      ++done;
      cv.notify_all();
      // The drain stays inside the store until its owner has let go.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
    });
  }
  {
    std::unique_lock lock(mu);
    // Once done is 1, a callback is waiting inside the drain, and the reset below happens while
    // the store is in use.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done >= 1; }));
    store.reset();
    let_go = true;
    cv.notify_all();
    // Waiting releases mu, which lets the blocked callback return and the second append finish.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 2; }));
  }
  // done reaches 2 inside the callback, before the drain itself has returned. The pool must finish
  // first, or the drain's reference could still be there when watch is checked.
  pool.shutdown(std::chrono::milliseconds(10'000));
  EXPECT_TRUE(watch.expired());
  auto records = *decode_floor_store(read_file(snapshot()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], revocation(2, 2));
}

TEST_F(FloorStore, ReplayAppliesSkipsAndRefuses) {
  const EntityKeypair other = subnet_key(9);
  const Bytes descriptor =
      SubnetControlFact{*sign_descriptor_fact(root_, root_.entity_id(), subnet(3), 4, 1,
                                              kSubnetNow)}
          .encode();
  // The same kind of fact as the one above, but from an authority outside the configuration. It is
  // skipped and not refused, so the authority is looked at before the kind.
  const Bytes foreign_descriptor =
      SubnetControlFact{*sign_descriptor_fact(other, other.entity_id(), subnet(3), 4, 1,
                                              kSubnetNow)}
          .encode();
  struct Case {
    const char* name;
    Bytes record;
    // Empty means that the replay must fail, and only then is refusal compared.
    std::optional<FloorReplay> outcome;
    SubnetError refusal;
  };
  const Case cases[] = {
      {"revocation floor", revocation(1, 3), FloorReplay::Applied, {}},
      {"subject floor", subject(1, 3, root_), FloorReplay::Applied, {}},
      {"subject floor of a removed authority", subject(1, 3, other), FloorReplay::Skipped, {}},
      {"descriptor", descriptor, std::nullopt, SubnetError::InvalidFormat},
      {"descriptor of a removed authority", foreign_descriptor, FloorReplay::Skipped, {}},
      {"not a fact", Bytes(158, 4), std::nullopt, SubnetError::InvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that a floor applied by one cannot influence the next.
    SubnetFloorState floors;
    LogCapture logs;
    auto r = replay_floor_record(c.record, {config_}, floors);
    if (c.outcome) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.outcome);
      // A skipped record leaves one line in the log, since its floor is no longer enforced; an
      // applied one leaves none.
      EXPECT_EQ(logs.count("subnet: logged floor for an unconfigured authority skipped at startup"),
                *c.outcome == FloorReplay::Skipped ? 1u : 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST_F(FloorStore, OpenAndReplayRebuildsTheFloors) {
  {
    auto store = SubnetFloorStore::open(dir());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->append(revocation(1, 3)).ok());
    ASSERT_TRUE((*store)->append(revocation(2, 5)).ok());
  }
  {
    SubnetFloorState floors;
    auto store = open_and_replay_floor_store(dir(), {config_}, floors);
    ASSERT_TRUE(store.ok()) << store.error();
    // Both records are for 3.7, and the question is about 3.7.1 below it. The later record's floor
    // of 5 holds there, not the first one's 3.
    EXPECT_EQ(effective_generation_floor(floors, root_.entity_id().bytes, 4, subnet(3, 7, 1)), 5u);
    EXPECT_EQ(floors.subnet_auth_epoch(root_.entity_id().bytes), 2u);
  }

  // A descriptor written by hand stops the build.
  const Bytes descriptor =
      SubnetControlFact{*sign_descriptor_fact(root_, root_.entity_id(), subnet(3), 4, 1,
                                              kSubnetNow)}
          .encode();
  // The file is well formed, with a good digest and a valid floor as its first record. The
  // descriptor behind it is still enough to refuse the start.
  write_file(snapshot(), encode_floor_store({revocation(1, 3), descriptor}));
  SubnetFloorState fresh;
  auto refused = open_and_replay_floor_store(dir(), {config_}, fresh);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "subnet floor store replay refused: invalid_format");
}

}  // namespace
}  // namespace zev

// Kills a writer process at random points and checks what a reopen finds:
// every acknowledged append, and beyond it only a clean prefix of the
// appends that were in flight. Then cuts the power, simulated by
// FaultyFileOps, at every call of a workload: what a flush or close
// reported durable must survive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

constexpr uint64_t kBatch = 3;

std::string payload_for(uint64_t seq) {
  std::string p = "entry-" + std::to_string(seq) + "-";
  p.append(seq * 7919 % 300, static_cast<char>('a' + seq % 26));
  return p;
}

HulvoFileConfig crash_config(bool compacting) {
  HulvoFileConfig c;
  c.persistent = true;
  c.fsync_policy = FsyncPolicy::every_n(1);
  if (compacting) c.retention_max_events = 100;
  return c;
}

// The child: appends (single and batched) and acknowledges each through the
// pipe once the append returned; compacts now and then. Never returns.
[[noreturn]] void writer(const std::string& dir, int ack_fd, bool compacting) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
  if (!rt.ok()) _exit(2);
  Hulvo store;
  store.with_persistent_dir(dir).with_runtime(**rt);
  auto f = HulvoFile::open(store, "crash/log", crash_config(compacting));
  if (!f.ok()) _exit(3);
  for (int round = 0; round < 20000; ++round) {
    uint64_t last;
    const uint64_t next = f->state_u64();
    if (round % 4 == 3) {
      std::vector<HulvoBytes> batch;
      for (uint64_t i = 0; i < kBatch; ++i) batch.emplace_back(hulvo_test::bytes_of(payload_for(next + i)));
      auto r = f->append_batch(next, batch);
      if (!r.ok()) _exit(4);
      last = **r + kBatch - 1;
    } else {
      auto r = f->append(as_bytes(payload_for(next)));
      if (!r.ok() || *r != next) _exit(5);
      last = *r;
    }
    if (write(ack_fd, &last, sizeof last) != sizeof last) _exit(6);
    if (compacting && round % 40 == 39) f->sweep_retention();
  }
  _exit(0);
}

struct Verdict {
  uint64_t lo = 0, hi = 0;  // recovered [lo, hi)
};

// Opens the log as a fresh process would and checks it is one dense,
// intact run of entries.
Verdict check_log(const std::string& dir, bool compacting) {
  auto rt = testing::make_runtime(1);
  Hulvo store;
  store.with_persistent_dir(dir).with_runtime(*rt);
  auto f = HulvoFile::open(store, "crash/log", crash_config(compacting));
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  if (!f.ok()) return {};
  auto evs = f->read_range(0, UINT64_MAX);
  Verdict v;
  v.hi = f->state_u64();
  v.lo = evs.empty() ? v.hi : evs.front().entry.seq;
  EXPECT_EQ(evs.size(), v.hi - v.lo);
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].entry.seq, v.lo + i);
    EXPECT_EQ(hulvo_test::text_of(evs[i].payload.span()), payload_for(evs[i].entry.seq));
  }
  EXPECT_TRUE(f->close().ok());
  return v;
}

void crash_rounds(bool compacting, int rounds) {
  testing::TempDir tmp;
  std::mt19937_64 rng(std::random_device{}());
  uint64_t acked_next = 0;  // everything below was acknowledged
  uint64_t lo_before = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(tmp.path(), fds[1], compacting);
    }
    close(fds[1]);
    // Kill after a random number of acknowledgements, or at a random moment
    // (which may fall inside the child's own recovery).
    const bool by_count = rng() % 3 != 0;
    const uint64_t want = 1 + rng() % 300;
    uint64_t got = 0, last = UINT64_MAX, value;
    if (by_count) {
      while (got < want && read(fds[0], &value, sizeof value) == sizeof value) {
        last = value;
        ++got;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
    while (read(fds[0], &value, sizeof value) == sizeof value) last = value;
    close(fds[0]);
    if (last != UINT64_MAX) acked_next = last + 1;

    const Verdict v = check_log(tmp.path(), compacting);
    EXPECT_GE(v.hi, acked_next) << "round " << round << ": an acknowledged append is missing";
    EXPECT_LE(v.hi, acked_next + kBatch) << "round " << round << ": more than one append in flight";
    EXPECT_GE(v.lo, lo_before) << "round " << round << ": evicted entries came back";
    if (!compacting) {
      EXPECT_EQ(v.lo, 0u);
    }
    if (::testing::Test::HasFailure()) return;
    acked_next = v.hi;
    lo_before = v.lo;
  }
}

TEST(Crash, KilledWriterLosesNothingAcknowledged) { crash_rounds(false, 25); }

TEST(Crash, KilledWriterDuringCompactionKeepsOneDenseRun) { crash_rounds(true, 25); }

// Power cuts. The store starts from a closed log of five entries, damaged as
// each case says; the workload reopens it (recovery rewrites the damage),
// appends, flushes, compacts, appends and closes. The power goes at every
// call in turn, and a reopen must find one dense, intact run holding every
// entry a successful full flush or close covered.
constexpr uint64_t kBaseEntries = 5;
constexpr uint64_t kRetain = 6;

HulvoFileConfig power_config() {
  HulvoFileConfig c;
  c.persistent = true;
  c.fsync_policy = FsyncPolicy::never();
  c.retention_max_events = kRetain;
  return c;
}

enum class Damage { None, TornTail, BadLastPayload };

struct Expect {
  uint64_t covered = 0;   // every entry below survives
  uint64_t appended = 0;  // nothing at or above was ever appended
  uint64_t lo_max = 0;    // the first retained entry is no later
};

// A channel the workload creates: new directories, new segment files.
constexpr const char* kFresh = "fresh/a/log";

// What the store holds before the power-loss mode starts: durable.
void build_base(const std::string& dir, Damage damage) {
  {
    Hulvo store;
    store.with_persistent_dir(dir);
    auto f = HulvoFile::open(store, "pl/log", power_config());
    ASSERT_TRUE(f.ok());
    for (uint64_t i = 0; i < kBaseEntries; ++i) ASSERT_TRUE(f->append(as_bytes(payload_for(i))).ok());
    ASSERT_TRUE(f->close().ok());
  }
  const std::string gen = dir + "/pl/log/v0000000001";
  switch (damage) {
    case Damage::None: break;
    case Damage::TornTail: {
      // A half-written record, payload bytes nothing points at, a lost stamp.
      Bytes idx = hulvo_test::read_file(gen + "/idx");
      idx.resize(idx.size() + 7, 0x5a);
      hulvo_test::write_file(gen + "/idx", idx);
      Bytes dat = hulvo_test::read_file(gen + "/dat");
      dat.resize(dat.size() + 11, 0x33);
      hulvo_test::write_file(gen + "/dat", dat);
      Bytes ts = hulvo_test::read_file(gen + "/ts");
      ts.resize(ts.size() - 8);
      hulvo_test::write_file(gen + "/ts", ts);
      break;
    }
    case Damage::BadLastPayload: {
      Bytes dat = hulvo_test::read_file(gen + "/dat");
      dat.back() ^= 0xff;
      hulvo_test::write_file(gen + "/dat", dat);
      break;
    }
  }
}

// The workload; every outcome after the cut is a failure it shrugs off.
// Returns what the damaged log and the fresh one may hold.
std::pair<Expect, Expect> power_workload(const std::string& dir, FileOps& ops, Damage damage) {
  Expect e, fresh;
  e.covered = damage == Damage::BadLastPayload ? kBaseEntries - 1 : kBaseEntries;
  e.appended = kBaseEntries;
  Hulvo store;
  store.with_persistent_dir(dir).with_file_ops(ops);
  {
    auto g = HulvoFile::open(store, kFresh, power_config());
    if (!g.ok()) return {e, fresh};
    fresh.appended = 2;
    (void)g->append(as_bytes(payload_for(0)));
    (void)g->append(as_bytes(payload_for(1)));
    // What the appends took; a cut may have refused them.
    if (g->close().ok()) fresh.covered = g->state_u64();
  }
  auto f = HulvoFile::open(store, "pl/log", power_config());
  if (!f.ok()) return {e, fresh};
  auto append = [&](uint64_t n) {
    const uint64_t next = f->state_u64();
    e.appended = std::max(e.appended, next + n);
    if (n == 1) {
      (void)f->append(as_bytes(payload_for(next)));
      return;
    }
    std::vector<HulvoBytes> batch;
    for (uint64_t i = 0; i < n; ++i) batch.emplace_back(hulvo_test::bytes_of(payload_for(next + i)));
    (void)f->append_batch(next, batch);
  };
  append(1);
  append(1);
  append(2);
  if (f->full_flush().ok()) e.covered = f->state_u64();
  append(1);
  f->sweep_retention();
  e.lo_max = f->first_retained_seq();
  append(1);
  append(2);
  if (f->full_flush().ok()) e.covered = f->state_u64();
  // Nothing written since: close's flush is left out.
  if (f->close().ok()) e.covered = f->state_u64();
  return {e, fresh};
}

// Reopens a channel as the next boot would and checks it against `e`.
void check_after_power_loss(const std::string& dir, FileOps& ops, const std::string& name, const Expect& e) {
  SCOPED_TRACE(name);
  Hulvo store;
  store.with_persistent_dir(dir).with_file_ops(ops);
  auto f = HulvoFile::open(store, name, power_config());
  ASSERT_TRUE(f.ok()) << f.error().message();
  const auto evs = f->read_range(0, UINT64_MAX);
  const uint64_t hi = f->state_u64();
  const uint64_t lo = evs.empty() ? hi : evs.front().entry.seq;
  ASSERT_EQ(evs.size(), hi - lo) << "not one dense run";
  for (size_t i = 0; i < evs.size(); ++i) {
    ASSERT_EQ(evs[i].entry.seq, lo + i);
    ASSERT_EQ(hulvo_test::text_of(evs[i].payload.span()), payload_for(lo + i));
  }
  EXPECT_GE(hi, e.covered) << "an append covered by a successful flush or close is missing";
  EXPECT_LE(hi, e.appended);
  EXPECT_LE(lo, e.lo_max);
  EXPECT_TRUE(f->close().ok());
}

TEST(PowerLoss, EveryCoveredAppendSurvivesACutAtAnyCall) {
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {{"clean", Damage::None}, {"torn tail", Damage::TornTail}, {"bad last payload", Damage::BadLastPayload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir base;
    build_base(base.path(), c.damage);
    if (::testing::Test::HasFatalFailure()) return;
    // How many calls the workload makes when nothing cuts it short.
    uint64_t total = 0;
    {
      testing::TempDir dir, stash;
      std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
      FaultyFileOps ops(default_file_ops());
      ops.track_power_loss(stash.path());
      const auto [full, fresh] = power_workload(dir.path(), ops, c.damage);
      total = ops.log().size();
      ASSERT_EQ(full.covered, full.appended) << "the uncut workload loses appends";
      ASSERT_EQ(fresh.covered, 2u);
      ASSERT_GT(full.lo_max, 0u) << "the uncut workload never compacts";
      ops.lose_power();
    }
    for (uint64_t cut = 0; cut <= total; ++cut) {
      testing::TempDir dir, stash;
      std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
      FaultyFileOps ops(default_file_ops());
      ops.track_power_loss(stash.path());
      ops.cut_power_after(cut);
      const auto [e, fresh] = power_workload(dir.path(), ops, c.damage);
      const std::vector<std::string> calls = ops.log();
      SCOPED_TRACE("power cut at call " + std::to_string(cut) + ": " + (cut < calls.size() ? calls[cut] : "none"));
      ops.lose_power();
      // The check runs in the mode too, only so that its flushes stay off
      // the device.
      ops.track_power_loss(stash.path());
      check_after_power_loss(dir.path(), ops, "pl/log", e);
      check_after_power_loss(dir.path(), ops, kFresh, fresh);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A replica's skip re-bases the file past entries it never held. The power
// goes at every call of: skip, close, reopen, append, close. What the skip
// reported done must hold after the cut: the file starts at its target, not
// at 0 (from where it would skip again and again).
constexpr uint64_t kSkipTarget = 100;

struct SkipExpect {
  bool skipped = false;   // skip_to and the close after it reported success
  uint64_t covered = 0;   // every entry below survives
  uint64_t appended = 0;  // nothing at or above was ever appended (or skipped to)
};

SkipExpect skip_workload(const std::string& dir, FileOps& ops) {
  SkipExpect e;
  e.covered = 3;
  e.appended = 3;
  {
    Hulvo store;
    store.with_persistent_dir(dir).with_file_ops(ops);
    auto f = HulvoFile::open(store, "pl/skip", power_config());
    if (!f.ok()) return e;
    // A skip whose manifest switch could not be flushed is latched: only
    // the close after it says whether it is durable.
    const bool moved = f->skip_to(kSkipTarget).ok();
    if (moved) e.appended = kSkipTarget;
    e.skipped = moved && f->close().ok();
    (void)f->close();
  }
  // A fresh store, as the next start of the node.
  Hulvo store;
  store.with_persistent_dir(dir).with_file_ops(ops);
  auto f = HulvoFile::open(store, "pl/skip", power_config());
  if (!f.ok()) return e;
  if (e.skipped) {
    EXPECT_EQ(f->state_u64(), kSkipTarget) << "the reopen forgot the skip";
  }
  const uint64_t next = f->state_u64();
  e.appended = std::max(e.appended, next + 1);
  const bool appended = f->append(as_bytes(payload_for(next))).ok();
  if (f->close().ok() && appended) e.covered = next + 1;
  return e;
}

TEST(PowerLoss, ASkippedFileStartsFromItsTargetAfterACutAtAnyCall) {
  testing::TempDir base;
  {
    Hulvo store;
    store.with_persistent_dir(base.path());
    auto f = HulvoFile::open(store, "pl/skip", power_config());
    ASSERT_TRUE(f.ok());
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(f->append(as_bytes(payload_for(i))).ok());
    ASSERT_TRUE(f->close().ok());
  }
  uint64_t total = 0;
  {
    testing::TempDir dir, stash;
    std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
    FaultyFileOps ops(default_file_ops());
    ops.track_power_loss(stash.path());
    const SkipExpect full = skip_workload(dir.path(), ops);
    total = ops.log().size();
    ASSERT_TRUE(full.skipped);
    ASSERT_EQ(full.covered, kSkipTarget + 1);
    ops.lose_power();
  }
  for (uint64_t cut = 0; cut <= total; ++cut) {
    testing::TempDir dir, stash;
    std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
    FaultyFileOps ops(default_file_ops());
    ops.track_power_loss(stash.path());
    ops.cut_power_after(cut);
    const SkipExpect e = skip_workload(dir.path(), ops);
    const std::vector<std::string> calls = ops.log();
    SCOPED_TRACE("power cut at call " + std::to_string(cut) + ": " + (cut < calls.size() ? calls[cut] : "none"));
    ops.lose_power();
    ops.track_power_loss(stash.path());
    {
      Hulvo store;
      store.with_persistent_dir(dir.path()).with_file_ops(ops);
      auto f = HulvoFile::open(store, "pl/skip", power_config());
      ASSERT_TRUE(f.ok()) << f.error().message();
      const auto evs = f->read_range(0, UINT64_MAX);
      const uint64_t hi = f->state_u64();
      const uint64_t lo = evs.empty() ? hi : evs.front().entry.seq;
      ASSERT_EQ(evs.size(), hi - lo) << "not one dense run";
      for (size_t i = 0; i < evs.size(); ++i) {
        ASSERT_EQ(hulvo_test::text_of(evs[i].payload.span()), payload_for(lo + i));
      }
      if (e.skipped) {
        EXPECT_GE(hi, kSkipTarget) << "a reported skip fell back below its target";
        EXPECT_GE(lo, kSkipTarget) << "skipped entries came back";
      } else {
        EXPECT_TRUE(hi == 3 || hi >= kSkipTarget) << hi;
      }
      EXPECT_GE(hi, e.covered) << "an append covered by a successful close is missing";
      EXPECT_LE(hi, e.appended);
      EXPECT_TRUE(f->close().ok());
    }
    ops.lose_power();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zev

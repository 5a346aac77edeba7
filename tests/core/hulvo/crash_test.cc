// Kills a writer process at random points and checks what a reopen finds:
// every acknowledged append, and beyond it only a clean prefix of the
// appends that were in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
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

}  // namespace
}  // namespace zev

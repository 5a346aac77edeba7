// Kills floor writers at random points, mid-recovery included, and checks
// what a reopen finds: every acknowledged floor, and nothing lower than the
// reopen before. Two writers share the file in every round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "core/org/org_support.h"
#include "core/org/revocation_state_file.h"
#include "core/org/revocation_store.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

constexpr int kMembers = 8;

EntityId member(int i) {
  EntityId e;
  e.bytes.fill(static_cast<uint8_t>(i + 1));
  return e;
}

struct Ack {
  uint32_t member;
  uint32_t floor;
};

// The child: raises random floors of its half of the members and
// acknowledges each once apply_bundle returned. Never returns.
[[noreturn]] void writer(const std::string& path, int ack_fd, int half, uint64_t seed) {
  auto opened = RevocationStore::open_existing(path);
  if (!opened.ok()) _exit(3);
  auto store = *opened;
  const OrgKeypair key = testing::org_key(1);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 100000; ++round) {
    std::map<EntityId, uint32_t> floors;
    const int m = half * (kMembers / 2) + static_cast<int>(rng() % (kMembers / 2));
    const uint32_t floor = floor_of(*store->floors_snapshot(), key.org_id(), member(m)) +
                           1 + static_cast<uint32_t>(rng() % 3);
    floors[member(m)] = floor;
    // Sometimes a second entry at or below what is enforced.
    if (rng() % 2) floors.emplace(member(half * (kMembers / 2)), static_cast<uint32_t>(rng() % 4));
    auto b = OrgFloors::issue_at(key, floors, 1);
    if (!b.ok()) _exit(4);
    auto r = store->apply_bundle(*b);
    if (!r.ok()) _exit(5);
    const Ack ack{static_cast<uint32_t>(m), floor};
    if (write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(6);
  }
  _exit(0);
}

TEST(RevocationCrash, KilledWritersLoseNoAcknowledgedFloor) {
  testing::TempDir tmp;
  const std::string path = tmp / "revocation-state.json";
  const OrgId org = testing::org_key(1).org_id();
  std::mt19937_64 rng(std::random_device{}());
  std::array<uint32_t, kMembers> acked{};
  FloorMap before;
  // Provisioned once; a writer killed while creating it would leave a
  // sidecar without a file, which every later opening rightly refuses.
  ASSERT_TRUE(RevocationStore::open_for_adoption(path, StateExpectation::MayBeFresh).ok());
  for (int round = 0; round < 30; ++round) {
    std::array<int, 2> read_ends{};
    std::array<pid_t, 2> pids{};
    for (int w = 0; w < 2; ++w) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        writer(path, fds[1], w, rng());
      }
      close(fds[1]);
      read_ends[w] = fds[0];
      pids[w] = pid;
    }
    // Kill after a number of acknowledgements, or at a random moment (which
    // may fall inside an opening's recovery).
    if (rng() % 3 != 0) {
      const uint64_t want = 1 + rng() % 40;
      Ack ack;
      for (uint64_t got = 0; got < want; ++got) {
        if (read(read_ends[rng() % 2], &ack, sizeof ack) != sizeof ack) break;
        acked[ack.member] = std::max(acked[ack.member], ack.floor);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    for (int w = 0; w < 2; ++w) kill(pids[w], SIGKILL);
    for (int w = 0; w < 2; ++w) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << WEXITSTATUS(status);
      Ack ack;
      while (read(read_ends[w], &ack, sizeof ack) == sizeof ack) {
        acked[ack.member] = std::max(acked[ack.member], ack.floor);
      }
      close(read_ends[w]);
    }
    // The reopen a restarted node makes: the file must parse and hold what
    // was acknowledged. No store of the path outlives this round.
    FloorMap now;
    {
      auto reopened = RevocationStore::open_existing(path);
      ASSERT_TRUE(reopened.ok()) << "round " << round << ": " << reopened.error().message();
      now = *(*reopened)->floors_snapshot();
    }
    for (int m = 0; m < kMembers; ++m) {
      EXPECT_GE(floor_of(now, org, member(m)), acked[m]) << "round " << round << " member " << m;
    }
    for (const auto& [k, f] : before) {
      EXPECT_GE(floor_of(now, k.org, k.member), f) << "round " << round << ": a floor went down";
    }
    if (::testing::Test::HasFailure()) return;
    before = now;
  }
}

}  // namespace
}  // namespace zev

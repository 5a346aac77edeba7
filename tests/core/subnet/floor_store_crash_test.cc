// Kills a process appending floors at random points and reopens the store
// as the next build would: every acknowledged floor is there, at most the
// one in flight beyond it, and the file is never corrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/subnet/floor_store.h"
#include "core/subnet/subnet_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// Floor i, deterministic (Ed25519 signatures are).
Bytes floor_fact(uint64_t i) {
  const EntityKeypair root = subnet_key(1);
  return SubnetControlFact{*sign_revocation_floor_fact(root, root.entity_id(), subnet(3, 7), 4,
                                                       static_cast<uint32_t>(i), i, kSubnetNow)}
      .encode();
}

// The child: appends floors after those already stored and acknowledges
// each through the pipe once append returned. Never returns.
[[noreturn]] void writer(const std::string& dir, int ack_fd) {
  auto store = SubnetFloorStore::open(dir);
  if (!store.ok()) _exit(3);
  for (uint64_t next = (*store)->record_count() + 1;; ++next) {
    if (!(*store)->append(floor_fact(next)).ok()) _exit(4);
    if (write(ack_fd, &next, sizeof next) != sizeof next) _exit(6);
  }
}

TEST(FloorStoreCrash, KilledWriterLosesNoAcknowledgedFloor) {
  testing::TempDir tmp;
  const std::string dir = tmp / "subnet-floors";
  std::mt19937_64 rng(std::random_device{}());
  uint64_t acked = 0;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(dir, fds[1]);
    }
    close(fds[1]);
    // Kill after some acknowledgements, or at a random moment (perhaps
    // inside the child's own open).
    uint64_t value = 0;
    if (rng() % 3 != 0) {
      const uint64_t want = 1 + rng() % 20;
      for (uint64_t got = 0; got < want && read(fds[0], &value, sizeof value) == sizeof value;
           ++got) {
        acked = value;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
    while (read(fds[0], &value, sizeof value) == sizeof value) acked = value;
    close(fds[0]);

    auto store = SubnetFloorStore::open(dir);
    ASSERT_TRUE(store.ok()) << "round " << round << ": " << store.error().message();
    const std::vector<Bytes> records = (*store)->records();
    ASSERT_GE(records.size(), acked) << "round " << round << ": an acknowledged floor is missing";
    ASSERT_LE(records.size(), acked + 1) << "round " << round << ": more than one in flight";
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], floor_fact(i + 1));
    acked = records.size();
  }
}

}  // namespace
}  // namespace zev

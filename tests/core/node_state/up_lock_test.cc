/*
 * Checks the lifetime lock that marks a node directory as in use, and the messages given when it
 * is taken. Acquiring creates up.lock and holds it as long as the returned object lives, and
 * probing only reports its state. When an acquire gives up, the control file is read to name the
 * node in the error. Waiting goes through UpLockWait, so tests can count pauses or allow a single
 * try.
 */
#include "core/node_state/up_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/node_state/control_file.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

TEST(UpLock, ProbeAbsentFreeHeld) {
  testing::TempDir dir;
  EXPECT_EQ(*probe_up_lock(dir.path()), UpLockProbe::Absent);
  {
    // This holder and the probes share one process, so the lock must conflict between two opens by
    // the same process. POSIX record locks taken with fcntl belong to the process and would not.
    auto held = acquire_up_lock(dir.path());
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(*probe_up_lock(dir.path()), UpLockProbe::Held);
    // The probe never keeps the lock it did not get, nor disturbs the holder.
    EXPECT_EQ(*probe_up_lock(dir.path()), UpLockProbe::Held);
  }
  // The lock file stays behind after release, so the answer is now Free and not Absent.
  EXPECT_EQ(*probe_up_lock(dir.path()), UpLockProbe::Free);
  // A probe that got the lock released it at once.
  EXPECT_TRUE(acquire_up_lock(dir.path()).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "up.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpLock, SecondAcquireGivesUpAfterTwoHundredPauses) {
  testing::TempDir dir;
  auto first = acquire_up_lock(dir.path());
  ASSERT_TRUE(first.ok());
  int pauses = 0;
  UpLockWait wait;
  // Counts pauses without waiting; at 10 ms each, the 199 pauses would take 1.99 seconds in real
  // time.
  wait.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 10);
    ++pauses;
  };
  auto second = acquire_up_lock(dir.path(), wait);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(pauses, 199);
  EXPECT_EQ(second.error(), (NodeStateError{"a node is already running for " + dir.path() +
                                                "; see `zev-edev node status`",
                                            1}));
}

// The lock alone decides that a node holds the directory; the control file
// only names it, and a pid that no longer runs, reaped or not, is a node
// still stopping.
TEST(UpLock, AlreadyRunningNamesTheIncarnation) {
  const pid_t exited = ::fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process, which would
  // otherwise run twice.
  if (exited == 0) ::_exit(0);
  ASSERT_GT(exited, 0);
  ASSERT_EQ(::waitpid(exited, nullptr, 0), exited);
  // Exited and left unreaped until the end: a zombie.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // WNOWAIT waits until the child has exited but leaves it unreaped. A zombie keeps its pid, so
  // merely asking whether the pid exists would take it for a running node.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), nullptr, WEXITED | WNOWAIT), 0);
  // Reaps the zombie on any way out, including the early return of a failed ASSERT.
  struct Reap {
    pid_t pid;
    ~Reap() { ::waitpid(pid, nullptr, 0); }
  } reap{zombie};
  auto stopping = [](pid_t pid) {
    return " may still be stopping (incarnation 00ff, pid " + std::to_string(pid) +
           " no longer runs); try again in a moment";
  };
  struct Case {
    const char* name;
    uint32_t pid;
    std::string want;  // after the directory
  } cases[] = {
      {"running", static_cast<uint32_t>(::getpid()),
       " (incarnation 00ff, pid " + std::to_string(::getpid()) + "); see `zev-edev node status`"},
      {"exited", static_cast<uint32_t>(exited), stopping(exited)},
      {"exited, not yet reaped", static_cast<uint32_t>(zombie), stopping(zombie)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ControlFile f;
    f.incarnation = "00ff";
    f.secret = std::string(64, '0');
    f.pid = c.pid;
    ASSERT_TRUE(f.write(dir.path()).ok());
    auto held = acquire_up_lock(dir.path());
    ASSERT_TRUE(held.ok());
    UpLockWait wait;
    // One try is enough, since the lock stays held for the whole round.
    wait.attempts = 1;
    auto second = acquire_up_lock(dir.path(), wait);
    ASSERT_FALSE(second.ok());
    const std::string lead =
        c.pid == static_cast<uint32_t>(::getpid()) ? "a node is already running for " : "the node for ";
    EXPECT_EQ(second.error().message(), lead + dir.path() + c.want);
    EXPECT_EQ(second.error().exit_code, 1);
    // A control file the reader refuses gives no detail.
    ASSERT_EQ(chmod((dir / "control.json").c_str(), 0640), 0);
    EXPECT_EQ(already_running_error(dir.path()).message(),
              "a node is already running for " + dir.path() + "; see `zev-edev node status`");
  }
}

TEST(UpLock, OpenFailures) {
  testing::TempDir dir;
  std::string missing = dir / "nope";
  // A missing directory fails with the system's error text and is not mistaken for a running node,
  // while the probe simply calls the lock Absent.
  auto a = acquire_up_lock(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), (NodeStateError{"lifetime lock " + missing + ": No such file or directory", 1}));
  EXPECT_EQ(*probe_up_lock(missing), UpLockProbe::Absent);
}

TEST(UpLock, StoreErrors) {
  const std::string d = "/n";
  // Exit code 2 marks a directory that failed validation; a store held elsewhere and an I/O error
  // give 1. The AlreadyOwned text equals the lifetime lock's plain message, so both look alike to
  // the user.
  struct Case {
    EnrollmentStorageError error;
    NodeStateError want;
  } cases[] = {
      {{EnrollmentStorageError::Kind::SecurityValidation},
       {"node state directory /n failed ownership/permission validation", 2}},
      {{EnrollmentStorageError::Kind::AlreadyOwned},
       {"a node is already running for /n; see `zev-edev node status`", 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(node_state_error(d, c.error), c.want);
  EnrollmentStorageError io{EnrollmentStorageError::Kind::Io, EIO, "Input/output error"};
  EXPECT_EQ(node_state_error(d, io), (NodeStateError{"node state /n: " + io.message(), 1}));
}

}  // namespace
}  // namespace zev

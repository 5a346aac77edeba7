/*
 * Swaps the byte source behind the random functions for small fakes and checks how the reading
 * loop treats short reads, interrupts, large requests and failures. Each fake keeps the getrandom
 * convention: a byte count on success, or -1 with errno set. Their settings and records are
 * file-level globals, which a test sets before it draws bytes. SourceGuard puts the earlier source
 * back at the end of a scope; the death tests go without it, because their statements run in a
 * child process.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zev {
namespace {

constexpr const char* kText = "FATAL: test getrandom failure ({}); aborting to avoid weak keys";

// Restores the real source when a test ends.
struct SourceGuard {
  // The setter returns the source it replaced, so nested guards unwind in reverse order.
  explicit SourceGuard(RandomSourceFn fn) : previous(set_random_source_for_testing(fn)) {}
  ~SourceGuard() { set_random_source_for_testing(previous); }
  RandomSourceFn previous;
};

size_t g_calls = 0;
size_t g_largest = 0;
// How many calls still fail with EINTR before bytes flow; each failure uses one up.
int g_interrupts = 0;

// Hands out one byte at a time, counting up, after a few EINTRs; records the
// largest request it saw.
long trickle_source(void* buf, size_t len) {
  ++g_calls;
  g_largest = std::max(g_largest, len);
  if (g_interrupts > 0) {
    --g_interrupts;
    errno = EINTR;
    return -1;
  }
  // Static, so the count runs on from test to test: a check can compare bytes only with the first
  // one drawn, not with zero.
  static uint8_t next = 0;
  *static_cast<uint8_t*>(buf) = next++;
  return 1;
}

size_t g_chunk_largest = 0;
long chunk_recording_source(void* buf, size_t len) {
  g_chunk_largest = std::max(g_chunk_largest, len);
  std::memset(buf, 0x5a, len);
  return static_cast<long>(len);
}

TEST(Random, LoopsOverShortReadsAndInterrupts) {
  SourceGuard guard(&trickle_source);
  g_calls = 0;
  g_largest = 0;
  g_interrupts = 3;
  uint8_t out[20] = {};
  random_bytes(out, kText);
  EXPECT_EQ(g_calls, 23u);  // 3 interrupted calls, then 20 one-byte reads
  EXPECT_EQ(g_largest, 20u);
  for (size_t i = 1; i < sizeof out; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(out[0] + i));
}

TEST(Random, RequestsAtMost256BytesAtATime) {
  SourceGuard guard(&chunk_recording_source);
  g_chunk_largest = 0;
  Bytes out(1000);
  random_bytes(out, kText);
  // At no more than 256 bytes a call, 1000 bytes take at least four calls.
  EXPECT_EQ(g_chunk_largest, 256u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5a; }));
}

long counting_source(void* buf, size_t len) {
  auto* b = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return static_cast<long>(len);
}

TEST(Random, U64IsLittleEndian) {
  SourceGuard guard(&counting_source);
  // The source writes 1 to 8 in memory order, and the first byte ends up in the lowest eight bits.
  EXPECT_EQ(random_u64(kText), 0x0807060504030201ULL);
}

TEST(Random, RealSourceFillsEverything) {
  // 4 KiB of zeros from a working source has probability 2^-32768.
  Bytes a(4096), b(4096);
  random_bytes(a, kText);
  random_bytes(b, kText);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(kText), random_u64(kText));
}

long eio_source(void*, size_t) {
  errno = EIO;
  return -1;
}
long silent_source(void*, size_t) {
  errno = 0;
  return 0;
}
// How many requests still succeed before the source fails with ENOSYS.
size_t g_fail_after = 0;
long late_failing_source(void* buf, size_t len) {
  if (g_fail_after == 0) {
    errno = ENOSYS;
    return -1;
  }
  --g_fail_after;
  std::memset(buf, 1, len);
  return static_cast<long>(len);
}

// The fallible form hands the OS error back (0 for a source that gave
// nothing), mid-buffer failures included, and keeps retrying interrupts.
TEST(Random, TryFormReturnsTheFailureInsteadOfAborting) {
  uint8_t buf[600];
  {
    SourceGuard g(&eio_source);
    auto r = try_random_bytes(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EIO);
  }
  {
    SourceGuard g(&silent_source);
    auto r = try_random_bytes(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 0);
  }
  {
    // Two requests of 256 bytes succeed; the third, for the last 88 of the 600, fails.
    g_fail_after = 2;
    SourceGuard g(&late_failing_source);
    auto r = try_random_bytes(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ENOSYS);
  }
  {
    g_interrupts = 3;
    SourceGuard g(&trickle_source);
    uint8_t small[4];
    EXPECT_TRUE(try_random_bytes(small).ok());
  }
}

// The {} in the caller's text becomes the error number: on Linux 5 is EIO and 38 is ENOSYS. A
// source that leaves errno at 0 shows as "internal 1".
TEST(RandomDeathTest, FailureAbortsWithTheCallersText) {
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&eio_source);
        uint8_t out[32];
        random_bytes(out, "FATAL: EntityKeypair::generate getrandom failure ({}); aborting to "
                          "avoid weak ed25519 secret");
      },
      "^FATAL: EntityKeypair::generate getrandom failure \\(5\\); aborting to avoid weak ed25519 "
      "secret\n$");
  // A source that reports no error number still aborts rather than spinning.
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&silent_source);
        uint8_t out[8];
        random_bytes(out, kText);
      },
      "^FATAL: test getrandom failure \\(internal 1\\); aborting to avoid weak keys\n$");
  // A failure after earlier chunks succeeded is still fatal.
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&late_failing_source);
        g_fail_after = 2;
        Bytes out(1000);
        random_bytes(out, kText);
      },
      "^FATAL: test getrandom failure \\(38\\); aborting to avoid weak keys\n$");
  EXPECT_DEATH(
      {
        set_random_source_for_testing(&eio_source);
        (void)random_u64(kText);
      },
      "^FATAL: test getrandom failure \\(5\\)");
}

}  // namespace
}  // namespace zev

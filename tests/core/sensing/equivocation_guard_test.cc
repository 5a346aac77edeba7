/*
 * Checks the verdicts that EquivocationGuard::admit() returns, the state it leaves in the entry
 * for an origin and interest, and what pruning drops. The tests feed admit() an incarnation, a
 * sequence number and a digest, then read the result back through entry() and size(). Call order
 * is part of the input, because a verdict depends on what earlier calls recorded and pruning
 * depends on when an entry was last used.
 */
#include "core/sensing/equivocation_guard.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Spreads the low 24 bits of n over the first three bytes, lowest first, so different numbers
// below 2^24 give different digests; 300 becomes 0x2C, 0x01, 0x00.
Digest256 guard_digest(uint32_t n) {
  Digest256 d;
  d.bytes[0] = static_cast<uint8_t>(n);
  d.bytes[1] = static_cast<uint8_t>(n >> 8);
  d.bytes[2] = static_cast<uint8_t>(n >> 16);
  return d;
}

TEST(EquivocationGuard, VerdictsAlongOneStream) {
  const Digest256 interest = guard_digest(1);
  struct Step {
    uint64_t incarnation;
    uint64_t seq;
    uint32_t signed_digest;
    AttestationAdmission verdict;
  };
  // The rows build on each other and cannot be reordered. 6/0 with digest 201 clashes with 200 at
  // the same position and marks incarnation 6, after which 5/99 and 6/5 are refused as poisoned
  // while 7/0 and 7/1 pass.
  const Step steps[] = {
      {5, 10, 100, AttestationAdmission::Admit},
      {5, 10, 100, AttestationAdmission::StaleSeq},  // the same attestation again
      {5, 9, 99, AttestationAdmission::StaleSeq},
      {5, 11, 101, AttestationAdmission::Admit},
      {4, 50, 150, AttestationAdmission::StaleIncarnation},
      {6, 0, 200, AttestationAdmission::Admit},
      {6, 0, 201, AttestationAdmission::Equivocation},
      {6, 1, 202, AttestationAdmission::PoisonedIncarnation},
      {5, 99, 203, AttestationAdmission::PoisonedIncarnation},
      {7, 0, 300, AttestationAdmission::Admit},
      {6, 5, 204, AttestationAdmission::PoisonedIncarnation},
      {7, 1, 301, AttestationAdmission::Admit},
  };
  EquivocationGuard guard;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.incarnation << "/" << s.seq);
    EXPECT_EQ(debug(guard.admit(3, interest, s.incarnation, s.seq, guard_digest(s.signed_digest))), debug(s.verdict));
  }
  const GuardEntry e = *guard.entry(3, interest);
  EXPECT_TRUE(e.poisoned) << "a newer incarnation does not clear the mark";
  EXPECT_EQ(e.poisoned_incarnation, 6u);
  EXPECT_EQ(e.incarnation, 7u);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.digest, guard_digest(301));
  // Other origins and interests have entries of their own.
  EXPECT_EQ(guard.admit(4, interest, 6, 0, guard_digest(1)), AttestationAdmission::Admit);
  // Origin 3 is poisoned at incarnation 6 for the first interest, yet the same incarnation passes
  // under another interest.
  EXPECT_EQ(guard.admit(3, guard_digest(2), 6, 0, guard_digest(1)), AttestationAdmission::Admit);
}

TEST(EquivocationGuard, EquivocationKeepsTheFirstAttestation) {
  EquivocationGuard guard;
  ASSERT_EQ(guard.admit(3, guard_digest(1), 1, 4, guard_digest(40)), AttestationAdmission::Admit);
  ASSERT_EQ(guard.admit(3, guard_digest(1), 1, 4, guard_digest(41)), AttestationAdmission::Equivocation);
  EXPECT_EQ(guard.entry(3, guard_digest(1))->digest, guard_digest(40));
  EXPECT_EQ(guard.entry(3, guard_digest(1))->seq, 4u);
}

TEST(EquivocationGuard, PruningKeepsPoisonedAndRecentEntries) {
  EquivocationGuard guard;
  // 100 poisoned entries, used first (so oldest), then fresh ones.
  for (uint32_t n = 0; n < 100; ++n) {
    guard.admit(1, guard_digest(n), 1, 0, guard_digest(0));
    // A second digest for the same incarnation and sequence number is what poisons the entry.
    ASSERT_EQ(guard.admit(1, guard_digest(n), 1, 0, guard_digest(1)), AttestationAdmission::Equivocation);
  }
  for (uint32_t n = 100; n < EquivocationGuard::kMaxEntries; ++n) {
    guard.admit(1, guard_digest(n), 1, 0, guard_digest(0));
  }
  ASSERT_EQ(guard.size(), EquivocationGuard::kMaxEntries);
  // Touch entry 500 so it is recently used.
  EXPECT_EQ(guard.admit(1, guard_digest(500), 1, 1, guard_digest(2)), AttestationAdmission::Admit);

  EXPECT_EQ(guard.admit(1, guard_digest(EquivocationGuard::kMaxEntries), 1, 0, guard_digest(0)),
            AttestationAdmission::Admit)
      << "pruning does not change the verdict of the call that triggered it";
  // One entry over the bound prunes down to kPruneTo in one go.
  EXPECT_EQ(guard.size(), EquivocationGuard::kPruneTo);
  for (uint32_t n = 0; n < 100; ++n) EXPECT_TRUE(guard.entry(1, guard_digest(n))->poisoned);
  EXPECT_TRUE(guard.entry(1, guard_digest(500)).has_value());
  EXPECT_TRUE(guard.entry(1, guard_digest(EquivocationGuard::kMaxEntries)).has_value());
  // 2049 unpoisoned entries went, oldest first: 100..2147 and 2149 (500 was touched).
  EXPECT_FALSE(guard.entry(1, guard_digest(100)).has_value());
  EXPECT_FALSE(guard.entry(1, guard_digest(2149)).has_value());
  EXPECT_TRUE(guard.entry(1, guard_digest(2150)).has_value());
}

}  // namespace
}  // namespace zev

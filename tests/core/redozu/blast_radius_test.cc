/*
 * Pins the byte encoding of a blast radius and the hash taken over it. Each test builds a radius,
 * encodes it with encode_radius and compares the bytes with a fixed hex string; the full one is
 * also decoded again and must equal its source. The hash is then compared with b3sum run over the
 * same bytes, but only when have_crypto_peer() says the outside tools exist.
 */
#include "core/redozu/blast_radius.h"

#include <gtest/gtest.h>

#include "core/redozu/signed_commit.h"
#include "platform/hex.h"
#include "tests/support/python.h"

namespace zev {
namespace {

Bytes encode_radius(const BlastRadius& r) {
  Bytes out;
  CompactWriter w(out);
  encode(w, r);
  return out;
}

// b3sum's digest of `bytes`, as hex.
std::string b3sum_hex(ByteSpan bytes) {
  return testing::run_python(
      "import subprocess, sys\n"
      "out = subprocess.run(['b3sum', '--no-names'], input=" +
      testing::py_bytes(bytes) +
      ", capture_output=True, check=True).stdout\n"
      "sys.stdout.write(out.decode().strip())\n");
}

TEST(BlastRadiusCodec, EmptyRadiusIsNineBytesAndHashesToNoSentinel) {
  const BlastRadius empty;
  const Bytes bytes = encode_radius(empty);
  // Nine bytes: three zero list counts, one for the absent drain delay, four for the float and one
  // zero warning count.
  EXPECT_EQ(hex_encode(bytes), "000000000000000000");
  const ByteArray<32> hash = empty.blast_hash();
  EXPECT_NE(hash, kSimulationRequiredSentinel);
  // The skip comes last, so the checks above still run on a machine without the tools.
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "b3sum or PyNaCl missing";
  EXPECT_EQ(hex_encode(hash), b3sum_hex(bytes));
}

TEST(BlastRadiusCodec, FullRadiusRoundTripsAndHashesItsEncoding) {
  BlastRadius r;
  r.affected_nodes = {1, 300};
  r.affected_replicas = {9};
  r.affected_daemons = {DaemonRef{4, "api"}};
  r.estimated_drain_delay = WideDuration{2, 5};
  r.placement_stability_delta = -0.5f;
  // One warning of each kind goes in. The values 100 + k and 200 + k differ by position and kind,
  // so swapped fields would show; fields a kind does not carry stay 0.
  for (uint32_t k = 0; k < kIceWarningKinds; ++k) {
    const auto kind = static_cast<IceWarningKind>(k);
    const unsigned n = IceWarning::field_count(kind);
    r.warnings.push_back(IceWarning{kind, n >= 1 ? 100u + k : 0u, n >= 2 ? 200u + k : 0u});
  }
  const Bytes bytes = encode_radius(r);
  // Lists, the drain delay, then the float's little-endian bytes.
  EXPECT_EQ(hex_encode(ByteSpan(bytes).first(20)), "0201ac020109010403617069010205000000bf10");
  // In the hex above, ac02 is the varint for 300, the 01 before 0205 marks the delay as present,
  // and the last byte, 10, counts 16 warnings.
  CompactReader reader(bytes);
  BlastRadius back;
  ASSERT_TRUE(reader.get(back).ok());
  ASSERT_TRUE(reader.finish().ok());
  EXPECT_EQ(back, r);

  struct Arity {
    IceWarningKind kind;
    unsigned fields;
  };
  const Arity arities[] = {
      {IceWarningKind::ClusterFreezeBlocksOperatorActions, 0}, {IceWarningKind::AvoidFlushLocalToTargetNodeOnly, 0},
      {IceWarningKind::AvoidFlushRecoversPeer, 1},             {IceWarningKind::ForcedEvictionBypassesCooldown, 2},
      {IceWarningKind::ForcedEvictionTargetsUnknownChain, 1},  {IceWarningKind::ForcedEvictionTargetsNonHolder, 2},
      {IceWarningKind::ForcedRestartDaemonNotInBackoff, 1},    {IceWarningKind::ForcedCutoverTargetAlreadyHolder, 2},
      {IceWarningKind::ForcedCutoverTargetsUnknownChain, 1},   {IceWarningKind::KillMigrationDispatcherIntegrationPending, 1},
  };
  for (const Arity& a : arities) {
    SCOPED_TRACE(static_cast<int>(a.kind));
    EXPECT_EQ(IceWarning::field_count(a.kind), a.fields);
  }

  if (!testing::have_crypto_peer()) GTEST_SKIP() << "b3sum or PyNaCl missing";
  EXPECT_EQ(hex_encode(r.blast_hash()), b3sum_hex(bytes));
}

}  // namespace
}  // namespace zev

/*
 * Checks the trust domain digest of a 32-byte key against the first 32 hex digits, 16 bytes, of
 * what the external b3sum tool derives, and skips when that gives no result.
 */
#include "core/enrollment/trust_domain.h"

#include <gtest/gtest.h>

#include "core/node_state/b3sum_support.h"
#include "platform/hex.h"

namespace zev {
namespace trust_domain_test {

TEST(TrustDomain, IsTheFirstHalfOfB3sumDeriveKey) {
  for (uint8_t fill : {0x00, 0x5a, 0xff}) {
    SCOPED_TRACE(static_cast<int>(fill));
    ByteArray<32> psk;
    psk.fill(fill);
    auto want = testing::b3sum({"--derive-key", std::string(kTrustDomainContext)}, psk);
    if (!want) GTEST_SKIP() << "b3sum missing";
    EXPECT_EQ(hex_encode(bootstrap_trust_domain_digest(psk)), want->substr(0, 32));
  }
}

}  // namespace trust_domain_test
}  // namespace zev

// The subnet issuer an enroller runs in the relation process tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/subnet_key_file.h"
#include "core/channels/token_chain.h"  // unix_secs
#include "core/identity/entity.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev::test {

// `up` flags for a subnet issuer over scope 3.9 with attach and route, at
// topology epoch 0 (the one the enroller's node verifies under); `write`
// keeps its grant and key as owner-only files of the given names.
inline std::vector<std::string> subnet_issuer_flags(
    const std::function<std::string(const std::string&, ByteSpan)>& write, const std::string& key_name) {
  auto keypair = [](uint8_t v) {
    ByteArray<32> seed;
    seed.fill(v);
    return EntityKeypair::from_secret(seed);
  };
  const EntityKeypair authority = keypair(0x31);
  const EntityKeypair issuer = keypair(0x32);
  auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(), *SubnetId::parse("3.9"), 0,
                                        issuer.entity_id(), 1 | 2, 1,
                                        unix_secs(SystemClock::instance().wall_now()) - 60, 86400);
  EXPECT_TRUE(grant.ok());
  return {"--subnet-issuer-grant", write("issuer.grant", grant->encode()), "--subnet-issuer-key",
          write(key_name, SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span())};
}

}  // namespace zev::test

/*
 * Builds the deterministic keys and credential sets that the subnet tests share, and gives them
 * access to the Python peer. Keys come from one-byte seeds, so separate calls, and the peer,
 * arrive at the same identities. The direct set is signed by the authority itself; the delegated
 * one goes through an issuer grant first.
 */
#include "core/subnet/subnet_support.h"

#include <gtest/gtest.h>

#include "core/zori/config.h"
#include "core/zori/subnet_error.h"
#include "support/python.h"
#include "support/build_paths.h"

namespace zev::testing {

EntityKeypair subnet_key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

SubnetId subnet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Widened before shifting, since a uint8_t promotes to int and 128 << 24 does not fit there.
  // subnet(3, 7, 2) gives 0x03070200.
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

std::vector<std::string> run_subnet_peer(const std::string& calls) {
  return run_peer_module(std::string(ZEV_SOURCE_DIR) + "/tests/core/subnet", "subnet_peer", "sp",
                         calls);
}

bool have_subnet_peer() { return have_crypto_peer(); }

// Gives "ok", the decoder's error name, or "invalid_signature". The issuer grant is checked before
// the leaf, but a failure in either gives the same text.
std::string check_credential_set(ByteSpan b) {
  auto set = SubnetCredentialSet::decode(b);
  if (!set.ok()) return std::string(subnet_error_name(set.error()));
  if (const auto* d = std::get_if<DelegatedCredential>(&set->value)) {
    if (!d->grant.signature_verifies()) return "invalid_signature";
  }
  if (!set->leaf().signature_verifies()) return "invalid_signature";
  return "ok";
}

SubnetCredentialSet direct_set() {
  EntityKeypair authority = subnet_key(1);
  auto g = SubnetGrant::issue(authority, authority.entity_id(), subnet(3, 7), 4,
                              subnet_key(3).entity_id(), kSubnetRightAttach | kSubnetRightRoute,
                              9, kSubnetNow - 100, 3600);
  EXPECT_TRUE(g.ok());
  return SubnetCredentialSet{*g};
}

SubnetCredentialSet delegated_set() {
  EntityKeypair authority = subnet_key(1);
  auto ig = SubnetIssuerGrant::issue(authority, authority.entity_id(), subnet(3, 7), 4,
                                     subnet_key(2).entity_id(), 7, 5, kSubnetNow - 1000, 86400);
  EXPECT_TRUE(ig.ok());
  // The issuer's key must be the one named in the issuer grant, so both use seed 2.
  SubnetNodeIssuer issuer{subnet_key(2), *ig, 600, 11};
  auto set = issue_delegated_leaf(issuer, authority.entity_id(), subnet(3, 7, 2), 4,
                                  kSubnetRightAttach, subnet_key(3).entity_id(), kSubnetNow);
  EXPECT_TRUE(set.ok());
  return *set;
}

SubnetAuthorityConfig rooted_authority(const EntityKeypair& root) {
  SubnetAuthorityConfig c;
  c.authority = root.entity_id().bytes;
  c.roots = {root.entity_id().bytes};
  c.grant_lifetime = kMaxSubnetGrantTtlSecs;
  return c;
}

}  // namespace zev::testing

// Keys, fixed records and the Python peer for the subnet record tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/bytes.h"
#include "support/python.h"

namespace zev {
struct SubnetAuthorityConfig;
}  // namespace zev

namespace zev::testing {

inline constexpr uint64_t kSubnetNow = 1'000'000;

// The keypair whose seed is 32 copies of `seed` (the peer's key(seed)).
EntityKeypair subnet_key(uint8_t seed);
SubnetId subnet(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0);

// Runs `calls` after importing the peer as `sp`; the output's lines. Skips
// nothing: the caller checks have_subnet_peer() first.
std::vector<std::string> run_subnet_peer(const std::string& calls);
bool have_subnet_peer();

// Shape, then the issuer grant's and the leaf's signatures.
std::string check_credential_set(ByteSpan b);

// An authority that is its own only root, granting the longest lifetime.
SubnetAuthorityConfig rooted_authority(const EntityKeypair& root);

// Seed 1 is the authority, 2 a delegated issuer, 3 the subject.
SubnetCredentialSet direct_set();
SubnetCredentialSet delegated_set();

}  // namespace zev::testing

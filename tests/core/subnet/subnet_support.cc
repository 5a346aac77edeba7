#include "core/subnet/subnet_support.h"

#include <gtest/gtest.h>

#include "core/zori/subnet_error.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev::testing {

EntityKeypair subnet_key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

SubnetId subnet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

std::vector<std::string> run_subnet_peer(const std::string& calls) {
  std::string script = "import sys\nsys.path.insert(0, '" + std::string(ZEV_SOURCE_DIR) +
                       "/tests/core/subnet')\nimport subnet_peer as sp\n" + calls;
  return run_python_lines(script);
}

bool have_subnet_peer() {
  static const bool have = [] {
    auto lines = run_python_lines(
        "import importlib.util, shutil\n"
        "print(all(importlib.util.find_spec(m) is not None for m in ('nacl', 'cryptography'))"
        " and shutil.which('b3sum') is not None)\n");
    return lines.size() == 1 && lines[0] == "True";
  }();
  return have;
}

std::string py_bytes(ByteSpan b) { return "bytes.fromhex('" + hex_encode(b) + "')"; }

std::string flip_verdicts(ByteSpan b, Verdict check) {
  std::string out;
  Bytes m(b.begin(), b.end());
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] ^= 0x80;
    if (i) out += ' ';
    out += check(m);
    m[i] ^= 0x80;
  }
  return out;
}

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
  SubnetNodeIssuer issuer{subnet_key(2), *ig, 600, 11};
  auto set = issue_delegated_leaf(issuer, authority.entity_id(), subnet(3, 7, 2), 4,
                                  kSubnetRightAttach, subnet_key(3).entity_id(), kSubnetNow);
  EXPECT_TRUE(set.ok());
  return *set;
}

}  // namespace zev::testing

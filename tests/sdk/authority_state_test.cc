/*
 * Checks how a node takes on its organization's authority from a directory on disk, and which load
 * errors get a state name to report. The main test builds a real node, applies a directory that
 * does not exist, then writes a proper one and applies that. The order matters: the failed attempt
 * must leave the node untouched before the successful one changes it.
 */
#include "sdk/authority_state.h"

#include <gtest/gtest.h>

#include "core/org/authority_directory.h"
#include "core/org/node_org_state.h"
#include "core/zori/node.h"
#include "platform/runtime.h"
#include "sdk/zori.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

TEST(AuthorityStateName, OnlyTheCertificateRefusalsAreReported) {
  using Kind = NodeAuthorityError::Kind;
  EXPECT_EQ(authority_state_name(NodeAuthorityError::of(Kind::CertificateInvalid)), "invalid");
  EXPECT_EQ(authority_state_name(NodeAuthorityError::of(Kind::BelowRevocationFloor)), "revoked");
  // Other kinds give nullopt, not a generic name, so callers can tell that there is no state to
  // report.
  for (Kind k : {Kind::FileMissing, Kind::FileCorrupt, Kind::MemberMismatch, Kind::AlreadyOwned,
                 Kind::AudiencePermissiveMode, Kind::Revocation, Kind::UntrustedDirectory}) {
    EXPECT_EQ(authority_state_name(NodeAuthorityError::of(k)), std::nullopt);
  }
}

// Load, install and stamp on a running node; a directory that is not
// adopted is refused with the load's error and changes nothing.
TEST(ApplyAuthorityState, InstallsAndStampsOrChangesNothing) {
  // Declared first so that it is destroyed last, after the node that runs on it.
  std::unique_ptr<Runtime> rt = testing::make_runtime();
  testing::TempDir tmp;
  SecretBytes<32> psk;
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = 7;
  ByteArray<32> seed;
  seed.fill(0x44);
  ZoriIdentity id = ZoriIdentity::from_seed(seed);
  auto builder = Zori::builder("127.0.0.1:0", psk);
  ASSERT_TRUE(builder.ok());
  auto built = rt->block_on(Zori::build(std::move(builder).value().with_identity(id)));
  // Two results are nested here: the outer one from block_on and the inner one from the build.
  // Both must hold before the value is moved out.
  ASSERT_TRUE(built.ok() && built->ok());
  Zori zori = std::move(*built).value();
  // A reference into what zori owns, so it must not be used once zori is moved into shutdown at
  // the end.
  ZoriNode& node = *zori.node();

  auto missing = apply_authority_state(node, tmp / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(node.installed_authority(), nullptr);
  EXPECT_FALSE(node.org().owner_cert_emission());

  ByteArray<32> org_seed;
  org_seed.fill(0x55);
  const OrgKeypair org = OrgKeypair::from_seed(org_seed);
  // Taken from the identity the node was built with, so the certificate names this node as its
  // member.
  const EntityId entity = id.keypair->entity_id();
  auto cert = OrgMembershipCert::issue(org, entity, 1, 3600);
  ASSERT_TRUE(cert.ok());
  const std::string dir = tmp / "authority";
  // Writes the directory that the next call loads, so it has to succeed first.
  ASSERT_TRUE(normalize_authority_directory(dir, *cert, entity, 0, nullptr, nullptr).ok());
  auto applied = apply_authority_state(node, dir);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  ASSERT_NE(node.installed_authority(), nullptr);
  // The installed authority and the node's org state are separate, so both are checked after the
  // one call.
  EXPECT_EQ(node.installed_authority()->config.owner_org, org.org_id());
  EXPECT_TRUE(node.org().owner_cert_emission());
  EXPECT_EQ(node.org().emission_generation.value(), 1u);

  auto r = rt->block_on(Zori::shutdown(std::move(zori)));
  ASSERT_TRUE(r.ok());
}

}  // namespace
}  // namespace zev

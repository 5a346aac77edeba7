// The verifier's cost for one subnet presentation (decode, digest, the
// subject's signature and the credential set's one or two) beside one bare
// Ed25519 verify in the same run: a delegated check holds three signatures
// and should cost at most four verifies.
#include <benchmark/benchmark.h>

#include "core/identity/entity.h"
#include "core/subnet/admission_leg.h"
#include "core/subnet/credential_verification.h"

namespace {

using namespace zev;

constexpr uint64_t kNow = 1'000'000;

EntityKeypair key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

struct Fixture {
  EntityKeypair authority = key(1);
  EntityKeypair issuer = key(2);
  EntityKeypair subject = key(3);
  SubnetAuthorityConfig config;
  SubnetFloorState floors;
  Bytes event;

  explicit Fixture(bool delegated) {
    config.authority = authority.entity_id().bytes;
    config.roots = {authority.entity_id().bytes};
    config.grant_lifetime = kMaxSubnetGrantTtlSecs;
    SubnetCredentialSet set;
    if (delegated) {
      auto g = *SubnetIssuerGrant::issue(authority, authority.entity_id(), SubnetId{0x03070000},
                                         4, issuer.entity_id(), 7, 1, kNow - 100, 3600);
      set = *issue_delegated_leaf(SubnetNodeIssuer{issuer.clone(), g, 600, 1},
                                  authority.entity_id(), SubnetId{0x03070200}, 4, 1,
                                  subject.entity_id(), kNow);
    } else {
      set = {*SubnetGrant::issue(authority, authority.entity_id(), SubnetId{0x03070200}, 4,
                                 subject.entity_id(), 1, 1, kNow - 60, 600)};
    }
    SubnetPresentation p;
    p.credential_digest = credential_set_digest(set);
    p.session = 7;
    p.verifier = key(6).entity_id();
    p.authority = authority.entity_id();
    p.subnet = SubnetId{0x03070200};
    p.rights = 1;
    (void)p.sign(subject);
    event = SubnetAdmissionLeg{SubnetAdmissionLeg::Presentation{1, p, set}}.encode();
  }
};

void presentation_check(benchmark::State& state, bool delegated) {
  Fixture f(delegated);
  for (auto _ : state) {
    auto leg = SubnetAdmissionLeg::decode(f.event);
    const auto& p = std::get<SubnetAdmissionLeg::Presentation>(leg->value);
    bool ok = credential_set_digest(p.credentials) == p.body.credential_digest &&
              p.body.signature_verifies();
    auto v = verify_subnet_credential(p.credentials, p.body.subject, f.config, 4, f.floors, kNow);
    if (!ok || !v.ok()) state.SkipWithError("presentation refused");
    benchmark::DoNotOptimize(v);
  }
}

void BM_BareEd25519Verify(benchmark::State& state) {
  EntityKeypair k = key(3);
  Bytes message(200, 7);
  Signature sig = k.sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(k.entity_id().verify(message, sig));
}
BENCHMARK(BM_BareEd25519Verify);

void BM_DirectPresentationCheck(benchmark::State& state) { presentation_check(state, false); }
BENCHMARK(BM_DirectPresentationCheck);

void BM_DelegatedPresentationCheck(benchmark::State& state) { presentation_check(state, true); }
BENCHMARK(BM_DelegatedPresentationCheck);

}  // namespace

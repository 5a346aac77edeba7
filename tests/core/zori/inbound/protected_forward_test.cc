/*
 * Pins which denial, if any, protected_forward_check gives when traffic passes from an ingress
 * subnet to an egress subnet. The fixture starts with keys, epochs, generations and expiries that
 * agree; each test then sets rights and boundaries or spoils a field, and compares the verdict,
 * where nullopt means the forward may go ahead. The tests cover export rights at boundaries, route
 * rights from the common ancestor upwards, and currentness with attach rights.
 */
#include "core/zori/inbound/protected_forward.h"

#include <gtest/gtest.h>

namespace zev {
namespace protected_forward_test {
namespace {

// Packs one level per byte, region on top: sid(3, 7, 2, 0) is 0x03070200. Each part is widened
// before its shift, since a uint8_t would be promoted to a signed int and a region of 128 or more
// would not fit after 24 bits.
SubnetId sid(uint8_t region, uint8_t fleet, uint8_t unit, uint8_t sub) {
  return SubnetId{(uint32_t{region} << 24) | (uint32_t{fleet} << 16) | (uint32_t{unit} << 8) | sub};
}

// Both records match except for their subnets, so a case that spoils one side shows that side is
// checked. Context rights and boundaries start empty: until a test adds a route right, the answer
// is RouteMissing.
struct Fixture {
  ByteArray<32> key{};
  RouteHopContext ctx;
  SubnetAdmissionRecord in, out;
  ExportBoundaries bounds;
  // The three values differ, so a check that compared the wrong pair would already fail the
  // baseline.
  uint32_t epoch = 5;
  uint64_t auth_epoch = 3;
  uint64_t generation = 9;
  uint64_t now = 1'000'000;

  Fixture(SubnetId s_in, SubnetId s_out) {
    key.fill(0xab);
    ctx.authority_key = key;
    ctx.authority_epoch = epoch;
    ctx.generation = generation;
    ctx.expiry_secs = now + 100;
    for (auto* r : {&in, &out}) {
      r->authority = EntityId{key};
      r->auth_epoch = auth_epoch;
      r->context_generation = generation;
      r->not_after = now + 100;
      // This value passes the attach check; the table below gets AttachMissing for both 0 and 2.
      r->rights = 1;
    }
    in.subnet = s_in;
    out.subnet = s_out;
    bounds.authority_key = key;
    bounds.authority_epoch = epoch;
  }
  // Reads the fields at each call, so a test can change them and ask again. The last four
  // arguments are the current values that the copies in the context, records and boundaries are
  // held against.
  std::optional<ProtectedForwardDenial> check() const {
    return protected_forward_check(ctx, in, out, bounds, epoch, auth_epoch, generation, now);
  }
};

using D = ProtectedForwardDenial;

TEST(ProtectedForwardCheck, BoundaryCrossingNeedsExportRight) {
  Fixture f(sid(3, 7, 2, 0), sid(3, 7, 5, 0));
  f.bounds.boundaries = {sid(3, 7, 2, 0)};
  // A route right on the boundary itself does not stand in for the export right.
  f.ctx.rights = {{sid(3, 7, 2, 0), subnet_right::kRoute}};
  EXPECT_EQ(f.check(), D::ExportMissing);

  // The egress side is a boundary too: both must export.
  f.bounds.boundaries = {sid(3, 7, 2, 0), sid(3, 7, 5, 0)};
  f.ctx.rights = {{sid(3, 7, 2, 0), subnet_right::kExport}};
  EXPECT_EQ(f.check(), D::ExportMissing);
  f.ctx.rights = {{sid(3, 7, 2, 0), subnet_right::kExport}, {sid(3, 7, 5, 0), subnet_right::kExport}};
  EXPECT_EQ(f.check(), std::nullopt);  // a crossed boundary needs no route right

  // The ancestor itself is not walked for boundaries.
  f.bounds.boundaries = {sid(3, 7, 0, 0)};
  f.ctx.rights = {{sid(3, 7, 0, 0), 0}};
  EXPECT_EQ(f.check(), D::RouteMissing);
}

TEST(ProtectedForwardCheck, RouteRightFromAncestorUpwards) {
  Fixture f(sid(3, 7, 2, 0), sid(3, 7, 2, 0));
  f.ctx.rights = {{sid(0, 0, 0, 0), subnet_right::kRoute}};
  EXPECT_EQ(f.check(), std::nullopt);  // global route right carries everything

  f.ctx.rights = {};
  EXPECT_EQ(f.check(), D::RouteMissing);

  // An entry without the route right does not stop the walk; one above does.
  Fixture g(sid(3, 7, 2, 0), sid(3, 7, 5, 0));
  g.ctx.rights = {{sid(3, 0, 0, 0), subnet_right::kRoute}, {sid(3, 7, 0, 0), subnet_right::kExport}};
  EXPECT_EQ(g.check(), std::nullopt);
  // A route right below the ancestor does not count.
  g.ctx.rights = {{sid(3, 7, 2, 0), subnet_right::kRoute}, {sid(3, 7, 5, 0), subnet_right::kRoute}};
  EXPECT_EQ(g.check(), D::RouteMissing);
}

TEST(ProtectedForwardCheck, CurrentnessAndAttach) {
  struct Case {
    const char* what;
    void (*mutate)(Fixture&);
    std::optional<D> expected;
  };
  // An expiry equal to now is already past, while now + 1 still passes.
  const Case cases[] = {
      {"baseline", [](Fixture&) {}, std::nullopt},
      {"boundary key", [](Fixture& f) { f.bounds.authority_key[0] ^= 1; }, D::ContextNotCurrent},
      {"boundary epoch", [](Fixture& f) { f.bounds.authority_epoch++; }, D::ContextNotCurrent},
      {"ingress expiry == now", [](Fixture& f) { f.in.not_after = f.now; }, D::ContextNotCurrent},
      {"egress expiry one later", [](Fixture& f) { f.out.not_after = f.now + 1; }, std::nullopt},
      {"ingress generation", [](Fixture& f) { f.in.context_generation++; }, D::ContextNotCurrent},
      {"egress auth epoch", [](Fixture& f) { f.out.auth_epoch++; }, D::ContextNotCurrent},
      {"egress key", [](Fixture& f) { f.out.authority.bytes[31] ^= 1; }, D::ContextNotCurrent},
      {"ingress attach", [](Fixture& f) { f.in.rights = 0; }, D::AttachMissing},
      {"egress attach", [](Fixture& f) { f.out.rights = 2; }, D::AttachMissing},
      // Ingress is judged whole before egress is looked at.
      {"ingress attach before egress currentness",
       [](Fixture& f) {
         // Both sides are spoiled: a check that tested the currentness of both records first would
         // answer ContextNotCurrent.
         f.in.rights = 0;
         f.out.context_generation++;
       },
       D::AttachMissing},
      {"context expired", [](Fixture& f) { f.ctx.expiry_secs = f.now; }, D::ContextNotCurrent},
      {"context generation", [](Fixture& f) { f.ctx.generation++; }, D::ContextNotCurrent},
      {"context epoch", [](Fixture& f) { f.ctx.authority_epoch++; }, D::ContextNotCurrent},
      // With no rights at all the context's own currentness is not asked.
      {"empty rights, context expired",
       [](Fixture& f) {
         f.ctx.rights.clear();
         // Were this expiry looked at, the answer would be ContextNotCurrent, as in the "context
         // expired" row.
         f.ctx.expiry_secs = 0;
       },
       D::RouteMissing},
  };
  for (const Case& c : cases) {
    // A fresh fixture keeps one row's change out of the next. The route right goes in before
    // mutate, so that a row can clear it.
    Fixture f(sid(3, 7, 2, 0), sid(3, 7, 2, 0));
    f.ctx.rights = {{sid(0, 0, 0, 0), subnet_right::kRoute}};
    c.mutate(f);
    EXPECT_EQ(f.check(), c.expected) << c.what;
  }
}

// Compares exact text for the four denials the tests above expect, so rewording a name fails here.
TEST(ProtectedForwardCheck, DenialNames) {
  EXPECT_EQ(denial_name(D::ContextNotCurrent), "ContextNotCurrent");
  EXPECT_EQ(denial_name(D::AttachMissing), "AttachMissing");
  EXPECT_EQ(denial_name(D::ExportMissing), "ExportMissing");
  EXPECT_EQ(denial_name(D::RouteMissing), "RouteMissing");
}

}  // namespace
}  // namespace protected_forward_test
}  // namespace zev

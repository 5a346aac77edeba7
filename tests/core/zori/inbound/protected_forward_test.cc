#include "core/zori/inbound/protected_forward.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

SubnetId sid(uint8_t region, uint8_t fleet, uint8_t unit, uint8_t sub) {
  return SubnetId{(uint32_t{region} << 24) | (uint32_t{fleet} << 16) | (uint32_t{unit} << 8) | sub};
}

TEST(SubnetHierarchy, ParentDepthAndCommonAncestor) {
  struct Case {
    SubnetId id, parent;
    unsigned depth;
  };
  for (const Case& c : {Case{sid(3, 7, 2, 0), sid(3, 7, 0, 0), 3}, Case{sid(3, 0, 0, 0), sid(0, 0, 0, 0), 1},
                        Case{sid(3, 7, 2, 9), sid(3, 7, 2, 0), 4}, Case{sid(3, 7, 0, 0), sid(3, 0, 0, 0), 2},
                        Case{sid(0, 0, 0, 0), sid(0, 0, 0, 0), 0}, Case{sid(3, 0, 2, 0), sid(3, 0, 0, 0), 3},
                        Case{sid(0, 0, 0, 5), sid(0, 0, 0, 0), 4}}) {
    EXPECT_EQ(subnet_parent(c.id), c.parent) << c.id.value;
    EXPECT_EQ(subnet_depth(c.id), c.depth) << c.id.value;
  }

  struct Pair {
    SubnetId a, b, ancestor;
  };
  for (const Pair& p : {
           Pair{sid(3, 7, 2, 0), sid(3, 7, 5, 0), sid(3, 7, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(3, 7, 2, 0), sid(3, 7, 2, 0)},  // depth 3 cuts to the unit
           Pair{sid(3, 7, 2, 4), sid(3, 7, 2, 4), sid(3, 7, 2, 4)},
           Pair{sid(3, 7, 2, 4), sid(3, 7, 2, 5), sid(3, 7, 2, 0)},
           Pair{sid(3, 7, 2, 0), sid(4, 7, 2, 0), sid(0, 0, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(3, 8, 2, 0), sid(3, 0, 0, 0)},
           Pair{sid(3, 7, 2, 4), sid(3, 7, 0, 0), sid(3, 7, 0, 0)},  // depth 2 cuts to the fleet
           Pair{sid(3, 7, 2, 0), sid(3, 0, 0, 0), sid(3, 0, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(0, 0, 0, 0), sid(0, 0, 0, 0)},
       }) {
    EXPECT_EQ(subnet_common_ancestor(p.a, p.b), p.ancestor) << p.a.value << " " << p.b.value;
  }
}

struct Fixture {
  ByteArray<32> key{};
  RouteHopContext ctx;
  SubnetAdmissionRecord in, out;
  ExportBoundaries bounds;
  uint32_t epoch = 5;
  uint64_t generation = 9;
  uint64_t now = 1'000'000;

  Fixture(SubnetId s_in, SubnetId s_out) {
    key.fill(0xab);
    ctx.authority_key = key;
    ctx.authority_epoch = epoch;
    ctx.generation = generation;
    ctx.expiry_secs = now + 100;
    for (auto* r : {&in, &out}) {
      r->authority_key = key;
      r->authority_epoch = epoch;
      r->generation = generation;
      r->expiry_secs = now + 100;
      r->rights = 1;
    }
    in.subnet = s_in;
    out.subnet = s_out;
    bounds.authority_key = key;
    bounds.authority_epoch = epoch;
  }
  std::optional<ProtectedForwardDenial> check() const {
    return protected_forward_check(ctx, in, out, bounds, epoch, generation, now);
  }
};

using D = ProtectedForwardDenial;

TEST(ProtectedForwardCheck, BoundaryCrossingNeedsExportRight) {
  Fixture f(sid(3, 7, 2, 0), sid(3, 7, 5, 0));
  f.bounds.boundaries = {sid(3, 7, 2, 0)};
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
  const Case cases[] = {
      {"baseline", [](Fixture&) {}, std::nullopt},
      {"boundary key", [](Fixture& f) { f.bounds.authority_key[0] ^= 1; }, D::ContextNotCurrent},
      {"boundary epoch", [](Fixture& f) { f.bounds.authority_epoch++; }, D::ContextNotCurrent},
      {"ingress expiry == now", [](Fixture& f) { f.in.expiry_secs = f.now; }, D::ContextNotCurrent},
      {"egress expiry one later", [](Fixture& f) { f.out.expiry_secs = f.now + 1; }, std::nullopt},
      {"ingress generation", [](Fixture& f) { f.in.generation++; }, D::ContextNotCurrent},
      {"egress epoch", [](Fixture& f) { f.out.authority_epoch++; }, D::ContextNotCurrent},
      {"egress key", [](Fixture& f) { f.out.authority_key[31] ^= 1; }, D::ContextNotCurrent},
      {"ingress attach", [](Fixture& f) { f.in.rights = 0; }, D::AttachMissing},
      {"egress attach", [](Fixture& f) { f.out.rights = 2; }, D::AttachMissing},
      // Ingress is judged whole before egress is looked at.
      {"ingress attach before egress currentness",
       [](Fixture& f) {
         f.in.rights = 0;
         f.out.generation++;
       },
       D::AttachMissing},
      {"context expired", [](Fixture& f) { f.ctx.expiry_secs = f.now; }, D::ContextNotCurrent},
      {"context generation", [](Fixture& f) { f.ctx.generation++; }, D::ContextNotCurrent},
      {"context epoch", [](Fixture& f) { f.ctx.authority_epoch++; }, D::ContextNotCurrent},
      // With no rights at all the context's own currentness is not asked.
      {"empty rights, context expired",
       [](Fixture& f) {
         f.ctx.rights.clear();
         f.ctx.expiry_secs = 0;
       },
       D::RouteMissing},
  };
  for (const Case& c : cases) {
    Fixture f(sid(3, 7, 2, 0), sid(3, 7, 2, 0));
    f.ctx.rights = {{sid(0, 0, 0, 0), subnet_right::kRoute}};
    c.mutate(f);
    EXPECT_EQ(f.check(), c.expected) << c.what;
  }
}

TEST(ProtectedForwardCheck, DenialNames) {
  EXPECT_EQ(denial_name(D::ContextNotCurrent), "ContextNotCurrent");
  EXPECT_EQ(denial_name(D::AttachMissing), "AttachMissing");
  EXPECT_EQ(denial_name(D::ExportMissing), "ExportMissing");
  EXPECT_EQ(denial_name(D::RouteMissing), "RouteMissing");
}

}  // namespace
}  // namespace zev

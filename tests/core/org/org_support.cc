/*
 * Builds the shared fixtures of the org tests from one-byte seeds, so two tests naming the same
 * seed get the same key, org and member. It also reaches the Python peer and prepares floor stores
 * that need no file. Failures while issuing a certificate or floor bundle are reported through
 * gtest expectations, so these helpers belong inside a running test.
 */
#include "core/org/org_support.h"

#include "core/org/org_capability_grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/python.h"
#include "support/build_paths.h"

namespace zev::testing {

OrgKeypair org_key(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return OrgKeypair::from_seed(s);
}

EntityId org_member(uint8_t seed) { return EntityId(org_key(seed).org_id()); }

OrgMembershipCert org_cert(uint8_t org_seed, const EntityId& node, uint32_t generation) {
  auto c = OrgMembershipCert::issue(org_key(org_seed), node, generation, 3600);
  EXPECT_TRUE(c.ok());
  return *c;
}

OrgFloors org_floors(uint8_t org_seed, const std::map<EntityId, uint32_t>& floors) {
  auto b = OrgFloors::issue(org_key(org_seed), floors);
  EXPECT_TRUE(b.ok());
  return *b;
}

bool have_org_peer() { return have_crypto_peer(); }

std::vector<std::string> run_org_peer(const std::string& calls) {
  return run_peer_module(std::string(ZEV_SOURCE_DIR) + "/tests/core/org", "org_peer", "op", calls);
}

// Error codes are printed as the integer value of the enum, so renumbering OrgAuthorityError
// changes the expected strings in the tests.
std::string verdict_text(const Status<OrgAuthorityError>& s) {
  return s.ok() ? "ok" : std::to_string(static_cast<int>(s.error()));
}

RevocationStore::Handle memory_floor_store() {
  // The counter gives each store its own path, also when tests call this from several threads.
  static std::atomic<int> n{0};
  return std::make_shared<RevocationStore>(
      "/nonexistent/floor-store-" + std::to_string(n++) + "/revocation-state.json", SidecarIdentity{},
      FloorMap{});
}

void raise_floor(RevocationStore& store, const OrgId& org, const EntityId& member, uint32_t floor) {
  std::vector<RaisedFloor> raised;
  {
    // publish runs under the store's write mutex and returns the floors it raised. The inner block
    // releases that mutex before the listeners are notified, so they do not run while it is held.
    std::lock_guard lock(store.write_mutex());
    FloorMap m;
    m[FloorKey{org, member}] = floor;
    raised = store.publish(std::move(m));
  }
  store.notify_floor_rise(raised);
}

AudienceSelector selector(uint8_t kind, uint8_t scope, uint8_t handle, uint8_t digest) {
  AudienceSelector s;
  s.kind = kind;
  s.scope.fill(scope);
  s.audience_handle.fill(handle);
  s.capability_digest.fill(digest);
  return s;
}

AudienceSelector owner_selector(const OrgId& org, const ByteArray<32>& audience_handle, std::string_view capability) {
  AudienceSelector s;
  // Kind 1 is the owner audience, scoped by the org id. Unlike selector(), the digest is computed
  // from the capability name.
  s.kind = 1;
  s.scope = org;
  s.audience_handle = audience_handle;
  s.capability_digest = org_capability_digest(capability);
  return s;
}

}  // namespace zev::testing

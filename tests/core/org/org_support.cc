#include "core/org/org_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/hex.h"
#include "support/python.h"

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

bool have_org_peer() {
  static const bool have = [] {
    auto lines = run_python_lines(
        "import importlib.util, shutil\n"
        "print(all(importlib.util.find_spec(m) is not None for m in ('nacl', 'cryptography'))"
        " and shutil.which('b3sum') is not None)\n");
    return lines.size() == 1 && lines[0] == "True";
  }();
  return have;
}

std::vector<std::string> run_org_peer(const std::string& calls) {
  std::string script = "import sys\nsys.path.insert(0, '" + std::string(ZEV_SOURCE_DIR) +
                       "/tests/core/org')\nimport org_peer as op\n" + calls;
  return run_python_lines(script);
}

std::string py_hex(ByteSpan b) { return "bytes.fromhex('" + hex_encode(b) + "')"; }

std::string verdict_text(const Status<OrgAuthorityError>& s) {
  return s.ok() ? "ok" : std::to_string(static_cast<int>(s.error()));
}

std::string org_flip_verdicts(ByteSpan b, OrgVerdict check) {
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

RevocationStore::Handle memory_floor_store() {
  static std::atomic<int> n{0};
  return std::make_shared<RevocationStore>(
      "/nonexistent/floor-store-" + std::to_string(n++) + "/revocation-state.json", SidecarIdentity{},
      FloorMap{});
}

void raise_floor(RevocationStore& store, const OrgId& org, const EntityId& member, uint32_t floor) {
  std::vector<RaisedFloor> raised;
  {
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

}  // namespace zev::testing

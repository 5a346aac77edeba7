/*
 * Issues, encodes, decodes and verifies an org's signed list of floors, and merges such a list
 * into a floor table. Strict member order is the shared rule: issuing gets it from the sorted map,
 * while decoding and verifying test it. It gives a set of entries a single encoding and lets the
 * merge move forward through the table. Merging checks no signature itself, so callers that need a
 * checked bundle go through VerifiedOrgFloors.
 */
#include "core/org/org_floors.h"

#include <cstring>

#include "core/org/org_validity.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

bool canonical(const std::vector<OrgFloorEntry>& floors) {
  for (size_t i = 1; i < floors.size(); ++i) {
    // Equal neighbours fail too, so duplicates are refused: members 1, 3, 3 stop at the last pair.
    // Lists of zero or one entry pass.
    if (!(floors[i - 1].member < floors[i].member)) return false;
  }
  return true;
}

}  // namespace

Result<OrgFloors, OrgAuthorityError> OrgFloors::issue(const OrgKeypair& key,
                                                      const std::map<EntityId, uint32_t>& floors) {
  return issue_at(key, floors, org_now_secs());
}

Result<OrgFloors, OrgAuthorityError> OrgFloors::issue_at(
    const OrgKeypair& key, const std::map<EntityId, uint32_t>& floors, uint64_t now) {
  if (floors.size() > kMaxRevocationFloorsPerBundle) return err(OrgAuthorityError::TooManyFloors);
  OrgFloors b;
  b.org = key.org_id();
  b.issued_at = now;
  b.floors.reserve(floors.size());
  for (const auto& [member, generation] : floors) b.floors.push_back({member, generation});
  b.signature = key.sign_document(kLabel, b.encode_body());
  return b;
}

Bytes OrgFloors::encode_body() const {
  Bytes b(kHeaderSize + kEntrySize * floors.size());
  std::memcpy(b.data(), org.data(), 32);
  le::store64(b.data() + 32, issued_at);
  le::store32(b.data() + 40, static_cast<uint32_t>(floors.size()));
  uint8_t* p = b.data() + kHeaderSize;
  for (const auto& e : floors) {
    std::memcpy(p, e.member.bytes.data(), 32);
    le::store32(p + 32, e.generation);
    p += kEntrySize;
  }
  return b;
}

Bytes OrgFloors::encode() const {
  Bytes b = encode_body();
  b.insert(b.end(), signature.begin(), signature.end());
  return b;
}

Result<OrgFloors, OrgAuthorityError> OrgFloors::decode(ByteSpan bytes) {
  if (bytes.size() < kMinSize) return err(OrgAuthorityError::InvalidWireFormat);
  const uint32_t n = le::load32(bytes.data() + 40);
  if (n > kMaxRevocationFloorsPerBundle) return err(OrgAuthorityError::TooManyFloors);
  // The minimum size is the header plus the signature, so two entries need 108 + 72 = 180 bytes.
  // The exact match keeps the copies below in bounds.
  if (bytes.size() != kMinSize + uint64_t{kEntrySize} * n) {
    return err(OrgAuthorityError::InvalidWireFormat);
  }
  OrgFloors b;
  std::memcpy(b.org.data(), bytes.data(), 32);
  b.issued_at = le::load64(bytes.data() + 32);
  b.floors.resize(n);
  const uint8_t* p = bytes.data() + kHeaderSize;
  for (auto& e : b.floors) {
    std::memcpy(e.member.bytes.data(), p, 32);
    e.generation = le::load32(p + 32);
    p += kEntrySize;
  }
  if (!canonical(b.floors)) return err(OrgAuthorityError::FloorsNotCanonical);
  std::memcpy(b.signature.data(), p, 64);
  return b;
}

Status<OrgAuthorityError> OrgFloors::verify() const {
  if (floors.size() > kMaxRevocationFloorsPerBundle) return err(OrgAuthorityError::TooManyFloors);
  // Size and order are tested again because the fields are public and a bundle may not have come
  // from decode.
  if (!canonical(floors)) return err(OrgAuthorityError::FloorsNotCanonical);
  return verify_org_document(org, kLabel, encode_body(), signature);
}

Result<VerifiedOrgFloors, OrgAuthorityError> VerifiedOrgFloors::verify(OrgFloors bundle) {
  ZEV_TRY(bundle.verify());
  // The bundle was taken by value and is moved in, so the object that passed the check is the one
  // kept.
  return VerifiedOrgFloors(std::move(bundle));
}

size_t OrgFloors::merge_into(FloorMap& table) const {
  size_t count = 0;
  // Entries come in member order, so one cursor walks the table from the
  // first entry's place instead of a tree descent per entry; an entry out of
  // order looks its place up again.
  auto at = table.end();
  const FloorKey* previous = nullptr;
  FloorKey key{org, {}};
  for (const auto& e : floors) {
    // Skipped before the cursor or previous changes, so a zero generation neither creates a pair
    // nor disturbs the walk.
    if (e.generation == 0) continue;
    key.member = e.member;
    // The first usable entry, or one not above its predecessor, needs a fresh lookup because the
    // cursor moves only forward.
    if (!previous || !(previous->member < key.member)) at = table.lower_bound(key);
    while (at != table.end() && at->first < key) ++at;
    if (at != table.end() && at->first == key) {
      // An equal or higher floor stays and is not counted. A table of A:5, C:2 merged with A:3,
      // B:4, C:6 becomes A:5, B:4, C:6 and returns 2.
      if (at->second < e.generation) {
        at->second = e.generation;
        ++count;
      }
    } else {
      at = table.emplace_hint(at, key, e.generation);
      ++count;
    }
    // Points at the key stored in the table, because the local key is overwritten on the next pass
    // and would then be compared with itself.
    previous = &at->first;
  }
  return count;
}

}  // namespace zev

/*
 * Checks signed floor facts against one authority's configuration and raises the matching entries
 * in the sharded maps. Both kinds of fact pass one shared check before a map is touched, then
 * compare and write inside the map's update callback. A revocation floor that rises also advances
 * its authority's epoch, as a second step in another map.
 */
#include "core/subnet/floor_tables.h"

#include <algorithm>

namespace zev {

namespace {

template <class T>
Status<SubnetError> check_fact(const T& fact, const SubnetAuthorityConfig& authority) {
  if (fact.header.authority.bytes != authority.authority) return err(SubnetError::WrongAuthority);
  if (authority.roots.empty()) return err(SubnetError::UnknownAuthority);
  if (std::find(authority.roots.begin(), authority.roots.end(), fact.header.signer.bytes) ==
      authority.roots.end()) {
    return err(SubnetError::IssuerNotAuthorized);
  }
  // Checked last, so facts for the wrong authority or from an unlisted signer are turned away
  // without signature work.
  if (!SubnetControlFact{fact}.signature_verifies()) return err(SubnetError::InvalidSignature);
  return {};
}

}  // namespace

uint64_t SubnetFloorState::subnet_auth_epoch(const ByteArray<32>& authority) const {
  return auth_epochs.get(authority).value_or(0);
}

Result<bool, SubnetError> apply_revocation_floor(SubnetFloorState& state,
                                                 const SubnetControlFact::RevocationFloor& fact,
                                                 const SubnetAuthorityConfig& authority) {
  if (auto s = check_fact(fact, authority); !s.ok()) return err(s.error());
  const SubnetFloorKey key{fact.header.authority.bytes, fact.header.scope.value,
                           fact.header.topology_epoch};
  const bool rose = state.floors.get_or_insert_with(
      key, [] { return RevocationFloorEntry{}; },
      [&](RevocationFloorEntry& e, bool inserted) {
        if (inserted) {
          e = {fact.revision, fact.minimum_generation};
          // A first fact with generation 0 still stores its revision but does not count as a rise,
          // since an absent floor already reads as zero.
          return fact.minimum_generation != 0;
        }
        // Both values must grow. Against revision 5 and generation 10, a fact with 6 and 8 changes
        // nothing, and the stored revision stays 5.
        if (fact.revision > e.revision && fact.minimum_generation > e.minimum_generation) {
          e = {fact.revision, fact.minimum_generation};
          return true;
        }
        return false;
      });
  if (rose) {
    // Frozen at the maximum rather than wrapping back below older records.
    state.auth_epochs.get_or_insert_with(
        fact.header.authority.bytes, [] { return uint64_t{0}; },
        [](uint64_t& epoch, bool) {
          if (epoch != UINT64_MAX) ++epoch;
          return 0;
        });
  }
  return rose;
}

Result<bool, SubnetError> apply_subject_floor(SubnetFloorState& state,
                                              const SubnetControlFact::SubjectFloor& fact,
                                              const SubnetAuthorityConfig& authority) {
  if (auto s = check_fact(fact, authority); !s.ok()) return err(s.error());
  const SubjectFloorKey key{fact.header.authority.bytes, fact.header.scope.value,
                            fact.header.topology_epoch, fact.subject.bytes};
  return state.subject_floors.get_or_insert_with(
      key, [] { return SubjectFloorEntry{}; },
      [&](SubjectFloorEntry& e, bool inserted) {
        // Unlike a revocation floor, a newer revision is stored even when no floor rises, so facts
        // with older or equal revisions are ignored from then on.
        if (!inserted && fact.revision <= e.revision) return false;
        e.revision = fact.revision;
        bool rose = false;
        auto raise = [&](uint8_t bit, uint32_t& floor) {
          // With attach at 9 and route at 4, a fact for both rights with generation 7 lifts route
          // to 7 and leaves attach at 9.
          if ((fact.rights & bit) && fact.minimum_generation > floor) {
            floor = fact.minimum_generation;
            rose = true;
          }
        };
        raise(kSubnetRightAttach, e.attach);
        raise(kSubnetRightRoute, e.route);
        raise(kSubnetRightExport, e.export_floor);
        return rose;
      });
}

}  // namespace zev

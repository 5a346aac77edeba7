/*
 * Answers from an existing departure marker when there is one, and only otherwise takes the org
 * from the owner membership and writes a new marker.
 */
#include "core/node_state/org_departure.h"

#include "core/node_state/markers.h"

namespace zev {

Result<OrgDeparture, std::string> record_org_departure(const std::string& authority_dir,
                                                       uint64_t now) {
  // Looked up before the membership, so a repeated call keeps the first departure time and ignores
  // `now`.
  if (auto marker = read_left_marker(authority_dir)) {
    return OrgDeparture{marker->org.value_or(""), marker->left_at, false};
  }
  auto org = read_owner_membership(authority_dir);
  if (!org) return err(std::string("this device is not an org member; nothing to leave"));
  auto written = write_left_marker(authority_dir, *org, now);
  if (!written) return err("the departure was not recorded: " + errno_text(written.error().code));
  return OrgDeparture{*org, now, true};
}

}  // namespace zev

// The org links of a running joined device: the links still waiting for the
// org operator's approval (kept in `orgs-pending` so that a restart asks
// again), `org_join`, which redeems an org link, and `org_leave`, which records the departure from the node's org
// and stops the node (the org authority is applied at start only).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/enrollment/invite_record.h"
#include "platform/file_ops.h"

namespace zev {

class ZoriNode;
struct SubnetRelations;

struct PendingOrgLink {
  std::string identity;  // the pending file's name
  InviteRecord link;
};

struct OrgLinks {
  std::weak_ptr<ZoriNode> node;
  std::string state_root;
  FileOps* ops = &default_file_ops();

  std::mutex pending_mu;
  std::vector<PendingOrgLink> pending;

  std::string pending_dir() const { return state_root + "/orgs-pending"; }
  size_t pending_count();
};

// The links found in `orgs-pending` at start.
void load_pending_org_links(OrgLinks& links);

// Keep `entry` unless it is a link to the org `org_hex`; a dropped entry's
// file goes too (a file already gone is no failure).
bool fingerprint_matches_hex(const std::string& org_hex, const std::string& pending_dir, const PendingOrgLink& entry);

// `org_join`: redeems a standalone org link at the node the device enrolled
// with (`relations` lends the join). Waiting for approval, the link is kept
// in `orgs-pending` and the reply is {"device", "next", "org", "state":
// "pending_approval"}; issued, the membership is adopted and installed, and
// the reply is the adoption record with "device" and "state": "installed".
std::string org_join_operation(OrgLinks& links, SubnetRelations& relations, const std::string& request);

// {"incarnation", "left": true, "left_at", "newly_left", "org", "stopping"}
// or {"error": …}. With `stopping` true the node is to stop once the reply
// is out.
std::string org_leave_operation(OrgLinks& links, const std::string& incarnation);

}  // namespace zev

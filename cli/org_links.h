// The org links of a running joined device: the links still waiting for the
// org operator's approval (kept in `orgs-pending` so that a restart asks
// again), `org_join`, which redeems an org link, and `org_leave`, which records the departure from the node's org
// and stops the node (the org authority is applied at start only).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/out_value.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/enrollment/invite_record.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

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

// Adopts an issued org membership into <state_root>/authority and installs
// it on the running node, on the blocking pool of the calling runtime: the
// authority directory's durable writes never hold a worker. The adoption
// record, the adoption's own failure text, or "org adoption task failed"
// when the job could not finish.
asio::awaitable<Result<OutValue, std::string>> org_adoption_job(std::string state_root, std::shared_ptr<ZoriNode> node,
                                                                OrgMembershipCert cert, std::optional<Bytes> audience,
                                                                FileOps* ops);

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

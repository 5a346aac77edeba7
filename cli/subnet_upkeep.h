// The upkeep task of a running joined device: one pass a second on the
// node's clock, it watches the session to the node the device enrolled with
// (re-attaching with a back-off when it is lost, and holding off the
// longest back-off once the link is taken over again and again, as every
// command's link does), renews subnet leaves
// before they lapse, presents the active relation at the verifier on every
// new session or renewal, and asks again for memberships that wait for the
// operator's approval. Then it keeps the channel relations subscribed (once
// per session, 5 s after a failure) and asks the enroller about pending org
// links every 30 s. What it learns goes into the link state and each
// relation's status.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli/subnet_relations.h"
#include "core/control/channel_link.h"
#include "core/enrollment/invite_record.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/link_upkeep.h"

namespace zev {

struct OrgLinks;

// The schedule of one subnet relation.
struct RelationUpkeep {
  std::optional<uint64_t> admitted_incarnation;  // the session it was last admitted on
  uint64_t next_admission = 0;                   // unix seconds
  uint64_t next_renewal = 0;                     // unix seconds
  uint64_t due = 0;  // unix seconds: when the last pass found it needs a look again
};

// The schedule of one channel relation.
struct ChannelUpkeep {
  std::optional<uint64_t> subscribed_incarnation;  // the session its last subscription held on
  uint64_t next_subscription = 0;                  // unix seconds
  uint64_t due = 0;  // unix seconds: when the last pass found it needs a look again
};

// How long before its expiry a leaf valid from `not_before` to `not_after`
// is renewed: a third of its lifetime less a minute (the whole lifetime
// when shorter than 61 s), at least 1 s.
uint64_t renewal_lead(uint64_t not_before, uint64_t not_after);

// What the task asks of the mesh; the running node's, or a test's.
class UpkeepMesh {
 public:
  virtual ~UpkeepMesh() = default;
  // How the session to `verifier` stands (`look_at_link`): live, silent
  // past two heartbeat intervals, or none (it ended, or never was).
  virtual LinkSight look(NodeId verifier) = 0;
  // The incarnation of a live session to `verifier`; none when it is gone
  // or silent.
  std::optional<uint64_t> live_session(NodeId verifier) {
    const LinkSight sight = look(verifier);
    if (sight.state != LinkState::Live) return std::nullopt;
    return sight.incarnation;
  }
  // How a warning names this device's identity ("node id 0x2a"); empty
  // when it cannot tell.
  virtual std::string self_text() { return {}; }
  // The address the session to `verifier` runs to on a direct path, not
  // through a relay: a link back on the relay that turns direct says so
  // once, naming it.
  virtual std::optional<std::string> direct_address(NodeId verifier) {
    (void)verifier;
    return std::nullopt;
  }
  // The version of the verifier's announcement the node holds: tells a
  // verifier that restarted from one that kept running.
  virtual std::optional<uint64_t> announced_version(NodeId verifier) {
    (void)verifier;
    return std::nullopt;
  }
  // Reaches the node the device enrolled with again: the path label, or
  // why not.
  virtual asio::awaitable<Result<std::string, std::string>> attach() = 0;
  virtual asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(NodeId verifier,
                                                                          const InviteRecord& link) = 0;
  virtual asio::awaitable<Status<std::string>> present(NodeId verifier, const SubnetCredentialSet& credentials,
                                                       const SubnetAdmission& admission) = 0;
  virtual asio::awaitable<void> withdraw(NodeId verifier, const SubnetAdmission& admission) = 0;
  virtual asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(NodeId verifier,
                                                                         const InviteRecord& link) = 0;
  // Sends the grant's token-bearing subscription to `publisher`: ok once
  // acknowledged, or why not.
  virtual asio::awaitable<Status<std::string>> subscribe(NodeId publisher, const ChannelLinkMembership& grant) = 0;
  // Whether this node's configuration of `channel` trusts `root`.
  virtual bool trusts_root(const ChannelName& channel, const TokenRootKey& root) = 0;
  // Changes whenever an answer of `trusts_root` may have.
  virtual uint64_t trust_revision() = 0;
  // Adopts an issued org membership into <state_root>/authority and installs
  // it: ok, or the failure text.
  virtual asio::awaitable<Status<std::string>> adopt_org(const std::string& state_root,
                                                         const StandaloneOutcome& issued, FileOps& ops) = 0;
};

// The running node's mesh: its peer table, `attach` for the way back to
// the enroller, and the device's key for every request.
std::shared_ptr<UpkeepMesh> node_upkeep_mesh(
    std::weak_ptr<ZoriNode> node, EntityKeypairHandle device,
    std::function<asio::awaitable<Result<std::string, std::string>>()> attach);

// Where the join relation starts: admitted on this session incarnation, or
// not to be presented before this unix second.
struct UpkeepStart {
  std::optional<uint64_t> admitted_incarnation;
  uint64_t admission_time = 0;
};

// One pass over the channel relations on session `incarnation` to the
// enroller: a relation whose leaf lapsed turns "expired", `publish_ready`
// follows the node's channel configuration, and an active relation with
// subscribe rights is subscribed again unless it already is on this
// session or its last failure is under 5 s old. A relation left meanwhile
// keeps what its departure wrote. `upkeep` is keyed by standalone identity
// ("join" for the join's own relation); each entry's `due` is when its
// relation next needs a look on this session and configuration.
asio::awaitable<void> upkeep_channel_relations(SubnetRelations& relations, UpkeepMesh& mesh, Clock& clock,
                                               uint64_t incarnation, std::map<std::string, ChannelUpkeep>& upkeep);

// Asks `verifier` about every pending org link once `next_org_check` is due
// (then every 30 s while any is pending). An issued membership is adopted,
// its pending file and entry removed; a failure lands in `org_detail` and
// the link stays pending.
asio::awaitable<void> retry_pending_org_links(OrgLinks& links, SubnetRelations& relations, UpkeepMesh& mesh,
                                              Clock& clock, NodeId verifier, uint64_t& next_org_check);

// Runs until the join is left or gone; `up` cancels it at the stop.
// `org_links` (may be null) holds the links waiting for approval; the lines
// saying the link to the enroller was lost and is back go to `notice`
// (standard error when null).
asio::awaitable<void> subnet_renewal_task(std::shared_ptr<SubnetRelations> relations,
                                          std::shared_ptr<UpkeepMesh> mesh, Clock& clock, UpkeepStart start,
                                          std::shared_ptr<OrgLinks> org_links = nullptr,
                                          LinkNotice notice = nullptr);

}  // namespace zev

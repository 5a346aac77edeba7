// The upkeep task of a running joined device: one pass a second on the
// node's clock, it watches the session to the node the device enrolled with
// (re-attaching with a back-off when it is lost), renews subnet leaves
// before they lapse, presents the active relation at the verifier on every
// new session or renewal, and asks again for memberships that wait for the
// operator's approval. What it learns goes into the link state.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli/subnet_relations.h"
#include "core/enrollment/invite_record.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/enrollment/standalone.h"

namespace zev {

// The schedule of one subnet relation.
struct RelationUpkeep {
  std::optional<uint64_t> admitted_incarnation;  // the session it was last admitted on
  uint64_t next_admission = 0;                   // unix seconds
  uint64_t next_renewal = 0;                     // unix seconds
};

// How long before its expiry a leaf valid from `not_before` to `not_after`
// is renewed: a third of its lifetime less a minute (the whole lifetime
// when shorter than 61 s), at least 1 s.
uint64_t renewal_lead(uint64_t not_before, uint64_t not_after);

// The wait after a failed attachment that waited `current`: doubled, at most 30 s.
Duration next_attach_backoff(Duration current);

// What the task asks of the mesh; the running node's, or a test's.
class UpkeepMesh {
 public:
  virtual ~UpkeepMesh() = default;
  // The incarnation of a live session to `verifier`; none when it is gone
  // or silent past the session timeout.
  virtual std::optional<uint64_t> live_session(NodeId verifier) = 0;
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

// Runs until the join is left or gone; `up` cancels it at the stop.
asio::awaitable<void> subnet_renewal_task(std::shared_ptr<SubnetRelations> relations,
                                          std::shared_ptr<UpkeepMesh> mesh, Clock& clock, UpkeepStart start);

}  // namespace zev

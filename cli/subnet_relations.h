// The subnet relations of a running joined device: the join's own subnet
// and the standalone subnet memberships it redeemed with subnet links, which
// one of them is presented at each verifier, and the control operations
// `subnet_join`, `subnet_leave` and `subnet_activate` that change them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/channel_relations.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/node_state/attachment_table.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "sdk/enrollment/standalone_membership.h"

namespace zev {

class Runtime;
class ZoriNode;
struct ControlState;
class DeviceJoinState;

// What an admission or a withdrawal at a verifier carries.
struct SubnetAdmission {
  EntityId authority;
  SubnetId subnet;
  uint8_t rights = 0;
};

// The running device's subnet relations. The join and the link state stay
// in the node's ControlState (under its `relations_mu`); the other members
// have a lock each, never held across a network wait.
struct SubnetRelations {
  std::weak_ptr<ZoriNode> node;
  Runtime* runtime = nullptr;
  ControlState* control = nullptr;
  std::string state_root;
  FileOps* ops = &default_file_ops();

  std::mutex subnets_mu;
  std::vector<StandaloneMembership> standalone;

  // The standalone channel memberships, each with its store held open.
  std::mutex channels_mu;
  std::vector<StandaloneMembership> standalone_channels;

  std::mutex attachments_mu;
  AttachmentTable attachments;

  // Counts the withdrawals the operations made: an admission the verifier
  // dropped must be presented again even on the same session.
  std::atomic<uint64_t> withdrawals{0};

  // Set once `subnet.left` records the join relation's departure.
  std::atomic<bool> join_subnet_left{false};

  // Counts the operations that ran: the upkeep task looks at every relation
  // again after one, however quiet its schedule.
  std::atomic<uint64_t> revision{0};

  // Time limits of the network steps, on the node's clock.
  Duration redeem_limit = kStandaloneRedeemLimit;
  Duration admission_limit = std::chrono::seconds(10);
  Duration withdrawal_limit = std::chrono::seconds(3);
  // Whether a renewal task presents the active relations; without one,
  // `subnet_activate` presents the new relation itself.
  bool presented_by_task = false;
  // How often and how long `subnet_activate` looks for the new admission.
  std::chrono::milliseconds activate_poll{250};
  int activate_attempts = 60;

  std::string subnets_dir() const { return state_root + "/subnets"; }
  std::string channels_dir() const { return state_root + "/channels"; }
};

// Counts an operation on the relations once it is over, whatever it changed.
class RelationsChange {
 public:
  explicit RelationsChange(SubnetRelations& relations) : relations_(relations) {}
  ~RelationsChange() { relations_.revision.fetch_add(1); }
  RelationsChange(const RelationsChange&) = delete;
  RelationsChange& operator=(const RelationsChange&) = delete;

 private:
  SubnetRelations& relations_;
};

// What the join lends a standalone link: who signs, where relations are
// admitted, and whose links count.
struct JoinCredentials {
  EntityKeypairHandle device;
  NodeId verifier = 0;
  EntityId enrolled_issuer;
  std::optional<SubnetCredentialSet> subnet;  // the join's own set
  std::optional<SubnetOffer> subnet_offer;
};

// A copy taken under the join's lock; nothing when the join holds none.
std::optional<JoinCredentials> join_credentials(SubnetRelations& relations);

// An installed relation held at a scope: its verifier, what it is admitted
// with and its credentials.
struct InstalledSubnetRelation {
  bool join = false;
  NodeId verifier = 0;
  SubnetAdmission admission;
  SubnetCredentialSet credentials;
  std::string identity;  // standalone: its directory name
  EntityKeypairHandle device;  // who presents it
};

// The join relation when the join holds a subnet credential set for that
// scope and has not left it; else the first installed standalone relation
// not left there; else none.
std::optional<InstalledSubnetRelation> find_installed_subnet_relation(SubnetRelations& relations,
                                                                      const SubnetId& scope);

// The expiry of the join's own subnet credential set, when it holds one
// that decodes.
std::optional<uint64_t> join_subnet_expiry(SubnetRelations& relations);

// The operations; each answers its reply object (or {"error": …}).
std::string subnet_join_operation(SubnetRelations& relations, const std::string& request);
std::string subnet_leave_operation(SubnetRelations& relations, const std::string& request);
std::string subnet_activate_operation(SubnetRelations& relations, const std::string& request);

}  // namespace zev

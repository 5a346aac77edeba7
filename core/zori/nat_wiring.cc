// The node's NAT traversal: its state and tables, the reflex and rendezvous
// arms, the failed-peer hook and the tasks a start spawns.
#include "core/nat/classify.h"
#include "core/nat/direct_upgrade.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/inbound/nat_arms.h"
#include "core/zori/lifecycle.h"
#include "core/zori/node.h"
#include "core/zori/subprotocol_table.h"
#include "platform/runtime.h"

namespace zev {

void ZoriNode::install_nat(DispatchContext& dispatch) {
  nat_traversal_ = std::make_shared<NatTraversal>(node_id_, *clock_, nat_,
                                                  config_.reflex_override_addr, dispatch.keepalives);
  const NatNode node = nat_node_of(*this);
  dispatch.arms->install(subprotocol::kReflex, std::make_shared<ReflexArm>(node));
  dispatch.arms->install(subprotocol::kRendezvous, std::make_shared<RendezvousArm>(node));
  std::weak_ptr<UpgradeStates> weak_states = nat_traversal_->upgrade_states;
  egress_->hooks.forget_direct_upgrade = [weak_states](NodeId failed) {
    if (auto states = weak_states.lock()) states->forget(failed);
  };
}

void ZoriNode::spawn_nat_tasks(Runtime& rt, std::vector<KeptTask>& kept) {
  std::optional<std::weak_ptr<ZoriNode>> self;
  {
    std::lock_guard lock(life_->self_mu);
    if (life_->self_set) self = life_->self_ref;
  }
  kept.push_back({NodeTask::NatReclassify,
                  spawn(rt, nat_reclassify_task(self, shutdown_, *clock_,
                                                config_.reannounce_interval,
                                                config_.announce_spacing))});
}

}  // namespace zev

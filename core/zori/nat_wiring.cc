// The node's NAT traversal: its state and tables, the reflex and rendezvous
// arms, the failed-peer hook and the tasks a start spawns.
#include "core/announce/announcer.h"
#include "core/zori/announce_node.h"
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

namespace {

// The weak pointer is taken by value, so the coroutine frame owns its copy. Once locked, the
// announcer stays alive until the pass has ended.
asio::awaitable<Status<std::string>> reannounce_with(std::weak_ptr<Announcer> weak, WideDuration ttl) {
  auto announcer = weak.lock();
  if (!announcer) co_return err(std::string("node is gone"));
  auto pass = announcer->announce_capabilities(ttl, std::nullopt);
  auto announced = co_await std::move(pass);
  if (!announced.ok()) co_return err(announced.error().message());
  co_return Status<std::string>();
}

}  // namespace

// Needs egress_, whose hook it sets, and has to run before install_announcements, which hands the
// traversal's state to the announcer.
void ZoriNode::install_nat(DispatchContext& dispatch) {
  nat_traversal_ = std::make_shared<NatTraversal>(node_id_, *clock_, nat_,
                                                  config_.reflex_override_addr, dispatch.keepalives);
  const NatNode node = nat_node_of(*this);
  dispatch.arms->install(subprotocol::kReflex, std::make_shared<ReflexArm>(node));
  dispatch.arms->install(subprotocol::kRendezvous, std::make_shared<RendezvousArm>(node));
  // The hook holds the upgrade states weakly, so it does nothing once they are gone.
  std::weak_ptr<UpgradeStates> weak_states = nat_traversal_->upgrade_states;
  egress_->hooks.forget_direct_upgrade = [weak_states](NodeId failed) {
    if (auto states = weak_states.lock()) states->forget(failed);
  };
}

// Gives the NAT side its way back to the announcer, so it can run only after install_announcements
// has set announcements_.
void ZoriNode::wire_nat_announcements() {
  std::weak_ptr<Announcer> weak = announcements_->announcer;
  // The outer optional is empty when no announcement is known; the inner one is empty when the
  // known announcement carries no reflex address.
  nat_traversal_->published_reflex = [weak]() -> std::optional<std::optional<SocketAddr>> {
    auto announcer = weak.lock();
    if (!announcer) return std::nullopt;
    auto cached = announcer->cached_announcement();
    if (!cached) return std::nullopt;
    return cached->announcement.reflex_addr;
  };
  // Not a coroutine lambda: the task's frame must not point into the hook.
  nat_traversal_->reannounce = [weak](WideDuration ttl) { return reannounce_with(weak, ttl); };
  nat_traversal_->nat_changed = [weak] {
    if (auto announcer = weak.lock()) announcer->note_capability_change();
  };
}

void ZoriNode::spawn_nat_tasks(Runtime& rt, std::vector<KeptTask>& kept) {
  std::optional<std::weak_ptr<ZoriNode>> self;
  {
    // Keeps two cases apart for the task: nullopt when no self reference was ever set, and a weak
    // pointer, perhaps expired, when one was. The lock covers the flag and the reference together.
    std::lock_guard lock(life_->self_mu);
    if (life_->self_set) self = life_->self_ref;
  }
  kept.push_back({NodeTask::NatReclassify,
                  spawn(rt, nat_reclassify_task(self, shutdown_, *clock_,
                                                config_.reannounce_interval,
                                                config_.announce_spacing))});
}

}  // namespace zev

// What one node keeps for RPC besides its served-services table: the
// statistics, the calls' tables and caches, and the permits that bound
// fragment transfers and unserved-service replies. Lives as long as the node.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/org/admission_replay_cache.h"
#include "core/rpc/active_call_counters.h"
#include "core/rpc/call_cancel_registry.h"
#include "core/rpc/call_observer.h"
#include "core/rpc/failed_admission_budget.h"
#include "core/rpc/large_response_queue.h"
#include "core/rpc/pending_calls.h"
#include "core/rpc/reply_subscription.h"
#include "core/rpc/service_stats.h"
#include "core/rpc/served_calls.h"
#include "platform/async_mutex.h"
#include "platform/async_semaphore.h"
#include "platform/clock.h"

namespace zev {

class ZoriNode;

struct RpcNodeState {
  static constexpr size_t kFragmentTransferPermits = 8;
  static constexpr size_t kUnservedReplyPermits = 64;

  explicit RpcNodeState(const Clock& clock) : cancels(clock), claims(clock) {}

  ServiceStatsRegistry stats;
  CallCancelRegistry cancels;
  RpcCallObserverSlot observer{std::shared_ptr<RpcCallObserver>()};
  std::shared_ptr<PendingCallTable> pending = std::make_shared<PendingCallTable>();
  // The calls each served service has in flight.
  ServedCallTables served;
  ServiceChannelCache channels;
  ReplySubscriptionRegistry subscriptions;
  CorrectiveAnnounceClaims claims;
  // One per running fragment transfer. A large answer that finds none free
  // waits in arrival order within the bounds of the node's configuration,
  // its bytes counted here.
  AsyncSemaphore fragment_permits{kFragmentTransferPermits};
  LargeResponseQueue large_response_queue;
  // Fragment transfers to one caller share its reply stream on a session;
  // they send their runs in turn (core/rpc/fragment_transfer.cc). An entry
  // lives while a transfer holds it.
  ShardedMap<std::pair<SessionId, uint64_t>, std::shared_ptr<AsyncMutex>> reply_stream_turns;
  // Bounds the unserved-service replies running at once.
  AsyncSemaphore unserved_permits{kUnservedReplyPermits};
  // Org admission: the accounting of admitted calls, the peers that keep
  // failing admission, and the proofs already used. Set by the node build.
  std::shared_ptr<ActiveCallCounters> active_calls;
  std::shared_ptr<FailedAdmissionBudget> failed_admissions;
  std::shared_ptr<AdmissionReplayCache> replay;
  // The org authority the node has installed; unset or empty: none, and
  // every org-protected call is refused.
  std::function<NodeAuthorityHandle()> installed_authority;
  // The node these tables belong to, for the tasks its dispatcher starts.
  std::weak_ptr<ZoriNode> node;

  // Whether replacing the peer's session `session` would lose RPC work: a
  // call waiting on it for its answer, a call being served for a caller on
  // it, or a large answer sending on it. The RPC streams a link keeps open
  // between calls are no such work.
  bool holds_work_on(NodeId peer, SessionId session) {
    if (pending->waits_on(peer, session) || served.serves(peer, session)) return true;
    bool sending = false;
    reply_stream_turns.for_each(
        [&](const std::pair<SessionId, uint64_t>& key, const std::shared_ptr<AsyncMutex>&) {
          sending = sending || key.first == session;
        });
    return sending;
  }

  // A failed peer's reply subscriptions and corrective claim go; the
  // claim's share of the window is not given back.
  void forget_peer(NodeId peer) {
    subscriptions.remove_target(peer);
    claims.forget(peer);
  }
};

}  // namespace zev

#include "core/zori/publish_fanout.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "core/announce/announcer.h"
#include "core/channels/channel_guard.h"
#include "core/channels/token_chain.h"
#include "core/subnet/admission_tables.h"
#include "core/subnet/subnet_gateway.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/node.h"
#include "core/zori/publish_plans.h"
#include "core/zori/session_tables.h"
#include "platform/hex_id.h"
#include "platform/notify.h"

namespace zev {

namespace {

// The sends of one publication, run together on the caller's executor.
// Dropping the publication cancels the ones still running.
struct SendSet {
  explicit SendSet(size_t n) : results(n), remaining(n), signals(n) {}
  std::vector<std::optional<Status<AdapterError>>> results;
  std::atomic<size_t> remaining;
  std::deque<asio::cancellation_signal> signals;
  Notify done;
  bool finished = false;
};

struct CancelOnDrop {
  std::shared_ptr<SendSet> set;
  ~CancelOnDrop() {
    if (set->finished) return;
    for (auto& s : set->signals) s.emit(asio::cancellation_type::all);
  }
};

asio::awaitable<Status<AdapterError>> run_one(PublishOne send,
                                              std::shared_ptr<AsyncSemaphore> permits, NodeId id) {
  co_return co_await send(*permits, id);
}

// Starts send `i` on `ex`, its result landing in the set. An ordinary
// function: lambdas made inside a coroutine frame are not safe on g++ 12.
void start_send(const asio::any_io_executor& ex, const std::shared_ptr<SendSet>& set, size_t i,
                PublishOne send, std::shared_ptr<AsyncSemaphore> permits, NodeId id) {
  asio::co_spawn(ex, run_one(std::move(send), std::move(permits), id),
                 asio::bind_cancellation_slot(
                     set->signals[i].slot(),
                     [set, i](std::exception_ptr e, Status<AdapterError> r) {
                       if (e) r = err(AdapterError::connection("publish cancelled"));
                       set->results[i] = std::move(r);
                       if (set->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                         set->done.notify_waiters();
                       }
                     }));
}

// A group is sealed whole and handed to the socket in few system calls, to
// the targets the admission found.
PublishGroup group_publisher(PublishPath path, ChannelHash hash, StreamId stream, bool reliable,
                             std::vector<SharedBytes> events, std::shared_ptr<const KeptTargets> kept) {
  return [path = std::move(path), hash, stream, reliable, events = std::move(events),
          kept = std::move(kept)](std::vector<NodeId> ids,
                                  size_t first) -> asio::awaitable<std::vector<Status<AdapterError>>> {
    PublishSend common{0, hash, stream, reliable, events, std::nullopt};
    co_return co_await publish_each(path, std::move(ids), std::move(common), kept.get(), first);
  };
}

uint64_t wall_secs(Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     clock.wall_now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// This node's own right to publish on a gated channel: its capability
// filter first, then its token. The filter judges the set the node last
// published (empty before its first announce).
bool may_publish(ZoriNode& node, const ChannelConfig& config, ChannelHash channel) {
  if (config.publish_filter) {
    auto own = node.announcer().local_snapshot().read().set;
    if (!config.publish_filter->matches(own ? *own : CapabilitySet{})) return false;
  }
  if (!config.token_gated()) return true;
  ChannelState& ch = *node.channels();
  auto cache = ch.token_cache.get();
  const EntityId& self = node.keypair()->entity_id();
  const uint64_t now = wall_secs(node.clock());
  std::optional<TokenChain> credential = ch.publish_credentials.lookup(channel);
  if (!credential && cache) {
    if (auto token = cache->find_publish_token(self, channel, now)) {
      credential = TokenChain{{std::move(*token)}};
    }
  }
  if (!credential || config.token_roots.empty()) return false;
  static const TokenRevocations kNone;
  const TokenRevocations& revocations = cache ? cache->revocations() : kNone;
  const uint64_t skew = cache ? cache->skew_secs() : 0;
  return credential
      ->verify(kRightPublish, channel, self, config.token_roots, revocations, skew, true, now)
      .ok();
}

void count_result(PublishReport& report, NodeId id, Status<AdapterError>& r) {
  if (r.ok()) {
    ++report.delivered;
  } else {
    report.failures.emplace_back(id, std::move(r).error());
  }
}

Result<PublishReport, AdapterError> all_failed_or(PublishReport report) {
  if (report.delivered == 0 && !report.failures.empty()) {
    const auto& [first, error] = report.failures.front();
    return err(AdapterError::connection("all " + std::to_string(report.attempted) +
                                        " peers failed (first: " + hex_u64(first) + ": " +
                                        error.message() + ")"));
  }
  return report;
}

}  // namespace

asio::awaitable<Result<PublishReport, AdapterError>> fan_out(std::vector<NodeId> admitted,
                                                             PublishOptions options,
                                                             PublishOne send) {
  PublishReport report;
  report.attempted = admitted.size();
  if (admitted.empty()) co_return report;

  if (options.sequential) {
    auto one = std::make_shared<AsyncSemaphore>(1);
    for (NodeId id : admitted) {
      Status<AdapterError> r = co_await send(*one, id);
      if (!r.ok()) {
        report.failures.emplace_back(id, std::move(r).error());
        break;
      }
      ++report.delivered;
    }
    co_return report;
  }

  auto permits = std::make_shared<AsyncSemaphore>(std::max<size_t>(options.max_inflight, 1));
  auto set = std::make_shared<SendSet>(admitted.size());
  CancelOnDrop cancel{set};
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < admitted.size(); ++i) start_send(ex, set, i, send, permits, admitted[i]);
  for (;;) {
    const uint64_t epoch = set->done.epoch();
    if (set->remaining.load(std::memory_order_acquire) == 0) break;
    co_await set->done.wait_since(epoch);
  }
  set->finished = true;

  for (size_t i = 0; i < admitted.size(); ++i) count_result(report, admitted[i], *set->results[i]);
  co_return all_failed_or(std::move(report));
}

asio::awaitable<Result<PublishReport, AdapterError>> fan_out_groups(std::vector<NodeId> admitted,
                                                                    PublishOptions options,
                                                                    PublishGroup send) {
  PublishReport report;
  report.attempted = admitted.size();
  const size_t group = options.sequential ? 1 : std::max<size_t>(options.max_inflight, 1);
  for (size_t first = 0; first < admitted.size(); first += group) {
    const size_t end = std::min(admitted.size(), first + group);
    std::vector<NodeId> ids(admitted.begin() + static_cast<std::ptrdiff_t>(first),
                            admitted.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<Status<AdapterError>> results = co_await send(ids, first);
    for (size_t i = 0; i < ids.size(); ++i) count_result(report, ids[i], results.at(i));
    if (options.sequential && !report.failures.empty()) co_return report;
  }
  if (options.sequential) co_return report;
  co_return all_failed_or(std::move(report));
}

namespace {

// The roster entries the publication may reach (steps 3-5), with where
// each was found. An ordinary function: it keeps the coroutine's frame
// small.
PublishPlan admitted_subscribers(ZoriNode& node, const ChannelKey& key,
                                 const std::optional<ChannelConfig>& config) {
  ChannelState& ch = *node.channels();
  AdmissionContext ctx{.channel = key};
  ctx.config = config ? &*config : nullptr;
  ctx.visibility = config ? config->visibility : node.config().default_channel_visibility;
  ctx.skip_visibility = ctx.visibility == ChannelVisibility::Global;
  ctx.own_subnet = SubnetId{node.effective_subnet()};
  auto cache = ch.token_cache.get();
  ctx.token_cache = cache.get();
  ctx.now = wall_secs(node.clock());
  // The gateway's export rules and counters when one is installed; the
  // subnet policy's export lists otherwise.
  const std::shared_ptr<SubnetGateway> gateway = node.subnet_state()->gateway();
  std::optional<std::vector<SubnetId>> exports;
  if (ctx.visibility == ChannelVisibility::Exported) {
    if (gateway) {
      exports = gateway->exports_for(key.hash);
    } else if (node.config().subnet_policy) {
      exports = node.config().subnet_policy->exports_for(key.hash);
    }
  }
  ctx.exports = exports ? &*exports : nullptr;
  if (gateway) {
    ctx.forwarded = &gateway->forwarded;
    ctx.dropped = &gateway->dropped;
  }
  const SubnetAdmissionTable& admissions = *node.subnet_state()->admissions;
  const bool gated = config && config->token_gated();
  EgressNode& egress = *node.egress();
  // Without a token gate, and visible everywhere, the guard alone admits:
  // what the last publication admitted stands while the roster, the guard
  // and the tables its targets came from read as they did then.
  PublishPlans* plans = !gated && ctx.skip_visibility ? ch.publish_plans.get() : nullptr;
  // Read before the tables are: a change after it moves it.
  const PlanStamp made = plan_stamp(ch.roster, ch.guard, *egress.sessions);
  if (plans) {
    if (auto plan = plans->find(key, made)) return std::move(*plan);
  }
  SubscriberTargets& targets = *egress.subscriber_targets;
  targets.sync(made.roster, made.targets.peers);
  auto kept = std::make_shared<KeptTargets>();
  kept->seen = made.targets;
  bool grouped = false;
  std::vector<NodeId> roster = ch.roster.snapshot(key, &grouped);
  std::vector<NodeId> admitted;
  admitted.reserve(roster.size());
  kept->targets.reserve(roster.size());
  for (NodeId id : roster) {
    std::optional<SubscriberTarget> target = targets.get(*egress.sessions, egress.routing_id(), id);
    const PeerSession* session = target ? target->session.get() : nullptr;
    // Only the token check reads the entity, and only the visibility step
    // the subnet of the admission on the subscriber's current session.
    if (gated) ctx.subscriber = session_entity(node.sessions(), id, session);
    if (!ctx.skip_visibility) {
      ctx.peer_subnet.reset();
      if (session) {
        if (auto rec = admission_on_session(admissions, id, session->session_id())) {
          ctx.peer_subnet = rec->subnet;
        }
      }
    }
    Admission a;
    if (gated) {
      // An eviction here must not undo a Subscribe storing its chain now.
      std::lock_guard lock(ch.member_lock(id, key.hash));
      a = ch.guard.admit_subscriber(id, ctx, ch.roster, ch.tokens);
    } else {
      a = ch.guard.admit_subscriber(id, ctx, ch.roster, ch.tokens);
    }
    if (a == Admission::Admitted) {
      admitted.push_back(id);
      kept->targets.push_back(std::move(target));
    }
  }
  PublishPlan plan{std::move(admitted), std::move(kept)};
  // A group's turn moves with every publication: its plan would not stand.
  if (plans && !grouped) plans->keep(key, made, plan_stamp(ch.roster, ch.guard, *egress.sessions), plan);
  return plan;
}

}  // namespace

asio::awaitable<Result<PublishReport, AdapterError>> publish_fanout(ZoriNode& node,
                                                                    PublishOptions options,
                                                                    SharedBytes payload) {
  ChannelState& ch = *node.channels();
  const ChannelKey& key = options.channel;

  // 1-2. The configuration, copied once, and this node's right to publish.
  std::optional<ChannelConfig> config;
  if (auto registry = ch.registry()) {
    if (auto match = registry->find(key.name.text())) config = std::move(match->config);
  }
  if (config && !may_publish(node, *config, key.hash)) {
    co_return err(AdapterError::connection("channel: publish denied by channel ACL"));
  }

  // 3-5. Who receives it.
  PublishPlan plan = admitted_subscribers(node, key, config);

  // 6-9. The sends.
  PublishPath path{node.egress(), node.keypair()->origin_hash(), node.shutdown_signal()};
  const StreamId stream = publication_stream(key.hash);
  std::vector<SharedBytes> events{std::move(payload)};
  PublishGroup send = group_publisher(std::move(path), key.hash, stream, options.reliable,
                                      std::move(events), std::move(plan.kept));
  co_return co_await fan_out_groups(std::move(plan.admitted), options, std::move(send));
}

}  // namespace zev

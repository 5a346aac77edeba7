/*
 * Runs one call's handler and settles everything that hangs on its end. The task awaits the
 * handler, takes the answer from its outcome or, if the shared CallRecord was cancelled, from the
 * end reason, and routes it to the sink or the large-response sender. Only then does it drop the
 * in-flight entry and the admission reservation. The record links the parts: its flag carries a
 * cancel into the task, and its address tells this call's table entry from another under the same
 * key.
 */
#include "core/rpc/rpc_handler.h"

#include <algorithm>

#include "core/rpc/active_call_counters.h"
#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_reply.h"

namespace zev {

namespace {

RpcResponse byte_response(uint16_t status, uint8_t b) {
  const uint8_t one[1] = {b};
  return rpc_reply(status, ByteSpan(one, 1));
}

constexpr uint16_t status_of(RpcStatus s) { return static_cast<uint16_t>(s); }

}  // namespace

RpcResponse end_reason_response(const std::optional<StreamEnd>& end) {
  if (!end) return rpc_reply(status_of(RpcStatus::Cancelled), kCancelObservedText);
  switch (end->reason) {
    case StreamEndReason::Cancelled:
    case StreamEndReason::RegistrationRetired:
      return rpc_reply(status_of(RpcStatus::Cancelled), kCancelObservedText);
    case StreamEndReason::DeadlineExceeded:
      return rpc_reply(status_of(RpcStatus::DeadlinePassed), "stream deadline_ns exceeded");
    case StreamEndReason::OrgEndedGeneric:
    case StreamEndReason::OrgRevoked:
    case StreamEndReason::OrgAuthorityChanged:
      // All three causes share the byte 0x00, so the caller cannot tell a revocation from a
      // changed authority; OrgEndedCoded answers 0x02 instead.
      return byte_response(status_of(RpcStatus::OrgDenied), 0x00);
    case StreamEndReason::OrgEndedCoded:
      return byte_response(status_of(RpcStatus::OrgDenied), 0x02);
    case StreamEndReason::PeerSessionReplaced:
      return rpc_reply(status_of(RpcStatus::Cancelled), "peer session replaced");
    case StreamEndReason::ResponsePumpFailed:
      return rpc_reply(status_of(RpcStatus::ServerFailed), "response pump failed");
    case StreamEndReason::Ended: {
      // Status stays at its default 0 and the body empty; the header value "end" alone marks the
      // finish.
      RpcResponse r;
      r.headers.push_back({std::string(kStreamingHeaderName), Bytes{'e', 'n', 'd'}});
      return r;
    }
    case StreamEndReason::Custom:
      // The status passes through as given, without the 0x8000 floor that handler_outcome_response
      // puts on handler errors.
      return rpc_reply(end->status, end->text);
  }
  return rpc_reply(status_of(RpcStatus::Cancelled), kCancelObservedText);
}

AdmissionGrant::AdmissionGrant(std::shared_ptr<const OrgAdmissionFacts> facts,
                               std::shared_ptr<ActiveCallCounters> counters, uint64_t call_id,
                               uint64_t ticket, std::shared_ptr<CallRecord> record)
    : facts_(std::move(facts)),
      counters_(std::move(counters)),
      call_id_(call_id),
      ticket_(ticket),
      record_(std::move(record)) {}

AdmissionGrant::~AdmissionGrant() { release(); }

// Taking counters_ out of the source leaves it nothing to release, so its destructor does not give
// back the reservation that has moved here.
AdmissionGrant::AdmissionGrant(AdmissionGrant&& o) noexcept
    : facts_(std::move(o.facts_)),
      counters_(std::exchange(o.counters_, nullptr)),
      call_id_(o.call_id_),
      ticket_(o.ticket_),
      record_(std::move(o.record_)) {}

AdmissionGrant& AdmissionGrant::operator=(AdmissionGrant&& o) noexcept {
  if (this != &o) {
    // Gives back the reservation held so far, which overwriting the fields would lose. The
    // self-assignment test keeps a grant from releasing its own.
    release();
    facts_ = std::move(o.facts_);
    counters_ = std::exchange(o.counters_, nullptr);
    call_id_ = o.call_id_;
    ticket_ = o.ticket_;
    record_ = std::move(o.record_);
  }
  return *this;
}

std::optional<StreamEndReason> AdmissionGrant::end_reason() const {
  // Also nothing after release(), which clears counters_, so the reason has to be read before the
  // grant is released.
  if (!counters_ || !facts_) return std::nullopt;
  return counters_->end_reason(ActiveCallKey{facts_->caller.bytes, call_id_});
}

void AdmissionGrant::release() {
  // Emptying the member first makes a repeated call do nothing, such as the destructor running
  // after an explicit release. The caller's id in facts_ is half of the key, so without facts
  // there is no entry to name.
  auto counters = std::exchange(counters_, nullptr);
  if (counters && facts_) counters->release(ActiveCallKey{facts_->caller.bytes, call_id_}, ticket_, true);
}

size_t CallKeyHash::operator()(const CallKey& k) const {
  // Mixes in the same four fields that CallKey equality compares, so equal keys hash alike. The
  // unsigned arithmetic is meant to wrap.
  uint64_t h = k.from_node * 0x9E3779B97F4A7C15ULL;
  h ^= k.session + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= k.caller_origin + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= k.call_id + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

bool InFlightCalls::contains(const CallKey& k) const {
  std::lock_guard lock(mu_);
  return calls_.contains(k);
}

void InFlightCalls::insert(const CallKey& k, std::shared_ptr<CallRecord> r) {
  std::lock_guard lock(mu_);
  // Replaces a record already stored under this key. contains() takes the lock separately, so
  // testing and then inserting is not one atomic step.
  calls_[k] = std::move(r);
}

std::shared_ptr<CallRecord> InFlightCalls::take(const CallKey& k) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(k);
  if (it == calls_.end()) return nullptr;
  auto r = std::move(it->second);
  // The entry is gone once its record is handed out, so the handler task's later remove_if_same
  // finds nothing and returns false.
  calls_.erase(it);
  return r;
}

bool InFlightCalls::remove_if_same(const CallKey& k, const CallRecord* r) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(k);
  // Comparing the record, not just the key, keeps a finishing task from erasing the entry of a
  // newer call that was inserted under the same key.
  if (it == calls_.end() || it->second.get() != r) return false;
  calls_.erase(it);
  return true;
}

bool InFlightCalls::serves(NodeId from, SessionId session) const {
  std::lock_guard lock(mu_);
  // Scans the whole table under the lock: the hash needs all four key fields, and only two are
  // known here.
  return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
    return c.first.from_node == from && c.first.session == session;
  });
}

size_t InFlightCalls::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

RpcResponse handler_outcome_response(RpcHandlerResult outcome) {
  if (outcome.ok()) return std::move(outcome).value();
  const RpcHandlerError& e = outcome.error();
  uint16_t status = status_of(RpcStatus::ServerFailed);
  // Keeps a handler's error from passing for one of the machinery's own statuses: code 0x8001
  // stays, while 5 becomes 6. The text is kept either way, and a successful outcome's status is
  // not touched.
  if (e.kind == RpcHandlerError::Kind::Status && e.code >= kRpcStatusApplicationFirst) {
    status = e.code;
  }
  return rpc_reply(status, e.text);
}

FinalRoute route_final_response(RpcResponse response, bool fragments_accepted, bool has_sender) {
  FinalRoute route;
  // Fragment headers are kept for the transport's own use. A handler response carrying one is
  // replaced by an error below, whatever its size and whether or not the caller accepts fragments.
  const bool reserved =
      std::any_of(response.headers.begin(), response.headers.end(), is_fragment_header);
  const size_t e = response.encoded_size();
  // The sender gets only the middle range, too big to go whole yet within kMaxFragmentedEncoding.
  // Anything larger falls through to fragment_rpc_response even when a sender exists.
  if (has_sender && fragments_accepted && !reserved && e > kMaxWholeEncoding &&
      e <= kMaxFragmentedEncoding) {
    route.large = true;
    route.direct.push_back(std::move(response));
    return route;
  }
  if (reserved) {
    route.direct.push_back(large_response_error("reserved fragment header in handler response"));
    return route;
  }
  // A caller that did not ask for fragments gets the response whole at any size, as it would not
  // reassemble pieces.
  if (!fragments_accepted || e <= kMaxWholeEncoding) {
    route.direct.push_back(std::move(response));
    return route;
  }
  route.direct = fragment_rpc_response(std::move(response));
  return route;
}

// Taking the task by value puts it in the coroutine frame, so the record, sink and grant stay
// alive across each suspension.
asio::awaitable<void> run_rpc_handler_task(HandlerTask task) {
  const Clock& clock = task.clock ? *task.clock : SystemClock::instance();
  if (task.stats) {
    task.stats->server_started.fetch_add(1, std::memory_order_relaxed);
    task.stats->server_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  const Instant start = clock.now();
  // Flags and deadline are copied out now because the request is moved into the handler below,
  // while both are needed after it returns.
  const bool fragments = (task.request.flags & kRpcFlagFragments) != 0;
  const uint64_t deadline_ns = task.request.deadline_ns;
  RpcHandlerResult outcome = co_await task.handler->handle(std::move(task.request), task.context);

  if (task.stats) {
    task.stats->server_in_flight.fetch_sub(1, std::memory_order_relaxed);
    const Instant end = clock.now();
    // A clock reading that has not advanced counts as zero, so the cast to unsigned below never
    // sees a negative duration.
    const Duration elapsed = end > start ? end - start : Duration::zero();
    task.stats->server_latency_ns_total.fetch_add(static_cast<uint64_t>(elapsed.count()),
                                                  std::memory_order_relaxed);
    task.stats->server_latency_count.fetch_add(1, std::memory_order_relaxed);
    task.stats->server_latency_buckets[rpc_latency_bucket(elapsed)].fetch_add(
        1, std::memory_order_relaxed);
  }

  // A plain call holds no active-call entry, so a cancelled one has no end
  // reason of its own.
  std::optional<StreamEnd> end;
  if (task.record->cancelled() && task.grant) {
    if (auto why = task.grant->end_reason()) end = StreamEnd{*why, 0, {}};
  }
  RpcResponse final_response = task.record->cancelled()
                                   ? end_reason_response(end)
                                   : handler_outcome_response(std::move(outcome));
  const RpcCallContext& c = task.context;
  // Passing whether a sender exists is what makes task.large non-null wherever route.large is set.
  FinalRoute route = route_final_response(std::move(final_response), fragments, task.large != nullptr);
  if (route.large) {
    LargeResponseJob job{std::move(route.direct.front()), task.record, c.from_node, task.session,
                         c.caller_origin, c.call_id, deadline_ns};
    // Waits for the whole transfer, so the in-flight entry and the reservation are held until it
    // ends. The job shares the record, which lets a cancel reach the sender as well.
    co_await task.large->start(std::move(job));
  } else {
    for (RpcResponse& r : route.direct) {
      task.sink->send(c.from_node, task.session, c.caller_origin, c.call_id, std::move(r));
    }
  }
  // Done after the answer so that a cancel can find the call until then. If take() already removed
  // the entry, this changes nothing.
  task.in_flight->remove_if_same(CallKey{c.from_node, task.session, c.caller_origin, c.call_id},
                                 task.record.get());
  // Comes last, after end_reason() was read. A coroutine destroyed before this point still
  // releases through the grant's destructor.
  if (task.grant) task.grant->release();
}

}  // namespace zev

/*
 * Turns each event of a service's request channel into a started call, a cancelled one or a
 * refusal. An event's key, made of sender, session, origin and call id, links a REQUEST with its
 * CANCEL through the in-flight table, or through the store of early cancels when the CANCEL comes
 * first. A REQUEST passes decoding, the deadline check and the duplicate check before its record
 * is entered and its handler task spawned. Nothing here takes a lock around these steps, so calls
 * into one fold must be serialized by its user.
 */
#include "core/rpc/server_fold.h"
#include "core/rpc/rpc_reply.h"

#include <algorithm>
#include <cctype>

#include "core/rpc/request_loop.h"
#include "core/rpc/rpc_event.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// Only the first argument is lowercased, so the wanted name must be given in lower case:
// Traceparent matches traceparent, but a wanted name with a capital would match nothing. The cast
// is needed because std::tolower is undefined for negative char values.
bool name_is(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
  }
  return true;
}

// The flag alone is not enough: without a readable traceparent there is no context, even if
// tracestate is present. Values that are not UTF-8 are skipped, and of repeated headers the last
// readable one wins.
std::optional<TraceContext> trace_of(const RpcRequest& r) {
  if ((r.flags & kRpcFlagTraceContext) == 0 || r.headers.empty()) return std::nullopt;
  std::optional<std::string> parent;
  std::optional<std::string> state;
  for (const RpcHeader& h : r.headers) {
    const std::string_view v(reinterpret_cast<const char*>(h.value.data()), h.value.size());
    if (!is_utf8(v)) continue;
    if (name_is(h.name, "traceparent")) parent = std::string(v);
    if (name_is(h.name, "tracestate")) state = std::string(v);
  }
  if (!parent) return std::nullopt;
  return TraceContext{std::move(*parent), state.value_or("")};
}

}  // namespace

// A clock set before the epoch gives no value, since the cast to unsigned would turn a negative
// time into a huge one. Callers decide what that means for them.
std::optional<uint64_t> wall_ns(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void EarlyCancels::remember(const CallKey& k, uint64_t now_ns) {
  std::erase_if(entries_, [&](const auto& kv) {
    // The subtraction stops at zero, so a clock that stepped back does not wipe the store: an
    // entry stamped 500 seen at 300 has age 0, not a wrapped huge age.
    return (now_ns > kv.second ? now_ns - kv.second : 0) > kMaxAgeNs;
  });
  // Only a new key can push out another entry; repeating a known key just renews its time.
  if (!entries_.contains(k) && entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(oldest);
  }
  entries_[k] = now_ns;
}

// Removes the entry as it reads it, so one early CANCEL affects at most one REQUEST. Judging its
// age is left to the caller.
std::optional<uint64_t> EarlyCancels::take(const CallKey& k) {
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  const uint64_t t = it->second;
  entries_.erase(it);
  return t;
}

ServerFold::ServerFold(std::shared_ptr<RpcHandler> handler, std::shared_ptr<RpcResponseSink> sink,
                       std::shared_ptr<LargeResponseSender> large,
                       std::shared_ptr<ServiceStats> stats, const Clock& clock)
    : handler_(std::move(handler)),
      sink_(std::move(sink)),
      large_(std::move(large)),
      stats_(std::move(stats)),
      clock_(clock) {}

// Answers straight through the sink; the refused call gets no in-flight record and no handler
// task.
void ServerFold::refuse(const CallKey& k, uint16_t status, std::string_view text) {
  sink_->send(k.from_node, k.session, k.caller_origin, k.call_id, rpc_reply(status, text));
}

// The session is not an argument: session_ must already hold the one this event came on, as it
// goes into the key and the reply. A grant is present only for a call that passed admission.
void ServerFold::apply(NodeId from_node, const SharedBytes& event,
                       std::optional<AdmissionGrant> grant) {
  auto meta = read_rpc_event_meta(event.span());
  // Without the meta there is no origin or call id to address a refusal to, so the event is only
  // logged.
  if (!meta) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvorRpc, "rpc server fold: event payload too short for EventMeta; skipping",
                 log_field("payload_len", event.size()));
    return;
  }
  const CallKey key{from_node, session_, meta->origin_hash, meta->seq};
  const auto code = static_cast<RpcDispatch>(meta->dispatch);

  if (code == RpcDispatch::Cancel) {
    if (auto record = in_flight_->take(key)) {
      record->cancel();
      return;
    }
    // A CANCEL can overtake its REQUEST, so it is kept for the REQUEST to find. An unreadable
    // clock is stored as time 0.
    early_.remember(key, wall_ns(clock_).value_or(0));
    return;
  }
  if (code != RpcDispatch::Request) return;

  // A REQUEST shorter than its 32-byte head is refused like any malformed one.
  const SharedBytes body = event.size() >= kRpcEventHeaderSize
                               ? event.slice(kRpcEventHeaderSize, event.size() - kRpcEventHeaderSize)
                               : SharedBytes();
  // The short case gets a ready-made truncation error, so both failures share the refusal below.
  auto decoded = event.size() >= kRpcEventHeaderSize
                     ? RpcRequest::decode(body)
                     : Result<RpcRequest, RpcCodecError>(
                           err(RpcCodecError::truncated("service length")));
  if (!decoded.ok()) {
    const std::string text = decoded.error().message();
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvorRpc, "rpc server fold: malformed request payload", log_field("error", text),
                 log_field("caller_origin", log_hex(key.caller_origin)),
                 log_field("call_id", key.call_id));
    refuse(key, static_cast<uint16_t>(RpcStatus::MalformedRequest), "malformed request: " + text);
    return;
  }
  RpcRequest request = std::move(decoded).value();
  // The proof was for admission only; the handler never sees it.
  if (grant && !request.headers.empty()) {
    request.headers = strip_org_admission_header(std::move(request.headers));
  }

  // Zero means no deadline, and an unusable clock skips the check. The grace allows for clocks
  // that differ: if now were 1000 and the grace 200, a deadline of 799 would be refused and 800
  // accepted.
  if (request.deadline_ns != 0) {
    if (auto now = wall_ns(clock_)) {
      const uint64_t floor = *now > kDeadlineGraceNs ? *now - kDeadlineGraceNs : 0;
      if (request.deadline_ns < floor) {
        refuse(key, static_cast<uint16_t>(RpcStatus::DeadlinePassed),
               "deadline already passed when request landed");
        return;
      }
    }
  }
  if (in_flight_->contains(key)) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvorRpc, "rpc server fold: duplicate REQUEST for in-flight call_id; refusing",
                 log_field("caller_origin", log_hex(key.caller_origin)),
                 log_field("call_id", key.call_id));
    refuse(key, static_cast<uint16_t>(RpcStatus::ServerFailed),
           "duplicate REQUEST for already-in-flight call_id");
    return;
  }
  // A reserved grant brings its own record; sharing it means a cancel made through either the
  // admission side or the in-flight table reaches the same call.
  auto record = grant && grant->reserved() && grant->record() ? grant->record()
                                                                : std::make_shared<CallRecord>();
  in_flight_->insert(key, record);
  if (auto at = early_.take(key)) {
    auto now = wall_ns(clock_);
    // The age limit is inclusive, matching the purge in remember, and without a usable clock the
    // cancel is honoured. The task is still spawned below, with its record already cancelled.
    if (!now || (*now > *at ? *now - *at : 0) <= EarlyCancels::kMaxAgeNs) record->cancel();
  }

  HandlerTask task;
  task.context.trace = trace_of(request);
  task.context.caller_origin = key.caller_origin;
  task.context.from_node = from_node;
  task.context.call_id = key.call_id;
  task.context.record = record;
  // Facts are read here because the grant itself is moved into the task further down.
  if (grant) task.context.admission = grant->facts();
  task.request = std::move(request);
  task.session = session_;
  task.handler = handler_;
  task.sink = sink_;
  task.large = large_;
  task.record = std::move(record);
  task.in_flight = in_flight_;
  task.stats = stats_;
  // A plain pointer, unlike the shared objects around it: the clock must outlive every spawned
  // task.
  task.clock = &clock_;
  task.grant = std::move(grant);
  spawn(run_rpc_handler_task(std::move(task)));
}

}  // namespace zev

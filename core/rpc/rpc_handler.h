// Serving one call: the handler interface a registration serves, the record
// a call shares with its server fold, and the handler task that turns the
// handler's outcome into exactly one final response (whole, as fragments,
// or from the call's end reason).
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/identity/entity.h"
#include "wire/packet.h"
#include "core/rpc/rpc_codec.h"
#include "core/rpc/service_stats.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/result.h"

namespace zev {

struct TraceContext {
  std::string traceparent;
  std::string tracestate;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

class CallRecord;
class ActiveCallCounters;

// What org admission established about a call.
struct OrgAdmissionFacts {
  EntityId caller;
  ByteArray<32> acting_org{};
  ByteArray<32> provider_org{};
  EntityId provider;
  ByteArray<32> service_digest{};
  uint32_t generation = 0;  // of the caller's certificate
  // Unix ns: the certificate's, the dispatcher grant's, the capability
  // grant's (when present) and the provider's own membership's end, each
  // absent when it does not fit.
  std::vector<std::optional<uint64_t>> expiries_ns;
};

struct RpcCallContext {
  std::optional<TraceContext> trace;
  OriginHash caller_origin = 0;
  NodeId from_node = 0;  // the direct peer that delivered the call
  uint64_t call_id = 0;
  // Shows a CANCEL to a handler that wants to stop early: its flag and its
  // waiters.
  std::shared_ptr<CallRecord> record;
  // Org-admitted calls only.
  std::shared_ptr<const OrgAdmissionFacts> admission;
};

// A handler's refusal. Status codes below 0x8000 are answered as status 6.
struct RpcHandlerError {
  enum class Kind : uint8_t { Internal, Status };
  Kind kind = Kind::Internal;
  uint16_t code = 0;  // Status only
  std::string text;

  static RpcHandlerError internal(std::string t) { return {Kind::Internal, 0, std::move(t)}; }
  static RpcHandlerError status(uint16_t c, std::string t) { return {Kind::Status, c, std::move(t)}; }
  std::string message() const { return text; }
};

using RpcHandlerResult = Result<RpcResponse, RpcHandlerError>;

// What a registration serves. A CANCEL does not stop a running handler: its
// result is then discarded and the caller is answered from the cancel. A
// handler reports every failure as a value.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  virtual asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext context) = 0;
};

// A handler made of a callable returning the awaitable.
class FunctionRpcHandler final : public RpcHandler {
 public:
  using Fn = std::function<asio::awaitable<RpcHandlerResult>(RpcRequest, RpcCallContext)>;
  explicit FunctionRpcHandler(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext context) override {
    return fn_(std::move(request), std::move(context));
  }

 private:
  Fn fn_;
};

// Why a call was ended early.
enum class StreamEndReason : uint8_t {
  Cancelled,
  DeadlineExceeded,
  OrgEndedGeneric,
  OrgRevoked,
  OrgAuthorityChanged,
  OrgEndedCoded,
  PeerSessionReplaced,
  RegistrationRetired,
  ResponsePumpFailed,
  Ended,
  Custom,
};

struct StreamEnd {
  StreamEndReason reason = StreamEndReason::Cancelled;
  uint16_t status = 0;  // Custom only
  std::string text;     // Custom only
};

inline constexpr std::string_view kCancelObservedText =
    "server observed CANCEL during streaming handler execution";
inline constexpr std::string_view kStreamingHeaderName = "zrpc-streaming";

// The final response of a call that ended for `end`; nothing known: status 5.
RpcResponse end_reason_response(const std::optional<StreamEnd>& end);

// One call at its server: the peer that delivered it, the session it came
// on, the caller's origin and its call id.
struct CallKey {
  NodeId from_node = 0;
  SessionId session = 0;
  OriginHash caller_origin = 0;
  uint64_t call_id = 0;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

struct CallKeyHash {
  size_t operator()(const CallKey& k) const;
};

// Shared by the fold, the in-flight table and the call's handler task. The
// flag only goes from false to true; waiters are woken after it is set.
class CallRecord {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    waiters_.notify_waiters();
  }
  Notify& waiters() { return waiters_; }

 private:
  std::atomic<bool> cancelled_{false};
  Notify waiters_;
};

// The calls of one registration in flight, under a short lock.
class InFlightCalls {
 public:
  bool contains(const CallKey& k) const;
  void insert(const CallKey& k, std::shared_ptr<CallRecord> r);
  std::shared_ptr<CallRecord> take(const CallKey& k);
  // Removes the entry only when it still holds `r`.
  bool remove_if_same(const CallKey& k, const CallRecord* r);
  // Whether a call from `from` that came on `session` is in flight.
  bool serves(NodeId from, SessionId session) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<CallKey, std::shared_ptr<CallRecord>, CallKeyHash> calls_;
};

// What an org-admitted REQUEST carries into the fold and its handler task.
// With counters it holds the call's reservation, which it releases (as an
// opened call) when it is dropped: whoever holds it hands it on or lets it
// go, exactly once.
class AdmissionGrant {
 public:
  AdmissionGrant() = default;
  AdmissionGrant(std::shared_ptr<const OrgAdmissionFacts> facts,
                 std::shared_ptr<ActiveCallCounters> counters, uint64_t call_id, uint64_t ticket,
                 std::shared_ptr<CallRecord> record);
  ~AdmissionGrant();
  AdmissionGrant(AdmissionGrant&& o) noexcept;
  AdmissionGrant& operator=(AdmissionGrant&& o) noexcept;
  AdmissionGrant(const AdmissionGrant&) = delete;
  AdmissionGrant& operator=(const AdmissionGrant&) = delete;

  const std::shared_ptr<const OrgAdmissionFacts>& facts() const { return facts_; }
  const std::shared_ptr<CallRecord>& record() const { return record_; }
  bool reserved() const { return counters_ != nullptr; }
  // The end reason of its active call, when it was ended.
  std::optional<StreamEndReason> end_reason() const;
  void release();

 private:
  std::shared_ptr<const OrgAdmissionFacts> facts_;
  std::shared_ptr<ActiveCallCounters> counters_;
  uint64_t call_id_ = 0;
  uint64_t ticket_ = 0;
  std::shared_ptr<CallRecord> record_;
};

// Where a registration's responses go; never waits.
class RpcResponseSink {
 public:
  virtual ~RpcResponseSink() = default;
  virtual void send(NodeId from_node, SessionId session, OriginHash caller_origin,
                    uint64_t call_id, RpcResponse response) = 0;
};

struct LargeResponseJob {
  RpcResponse response;
  std::shared_ptr<CallRecord> record;
  NodeId from_node = 0;
  SessionId session = 0;
  OriginHash caller_origin = 0;
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;
};

// Starts a fragment transfer; the handler task awaits it to its end.
class LargeResponseSender {
 public:
  virtual ~LargeResponseSender() = default;
  virtual asio::awaitable<void> start(LargeResponseJob job) = 0;
};

// How a final response leaves the handler task.
struct FinalRoute {
  bool large = false;                // hand the whole response to the sender
  std::vector<RpcResponse> direct;  // otherwise: these, in order, to the sink
};
FinalRoute route_final_response(RpcResponse response, bool fragments_accepted, bool has_sender);

// The response a handler outcome is answered with.
RpcResponse handler_outcome_response(RpcHandlerResult outcome);

struct HandlerTask {
  RpcRequest request;
  RpcCallContext context;
  SessionId session = 0;
  std::shared_ptr<RpcHandler> handler;
  std::shared_ptr<RpcResponseSink> sink;
  std::shared_ptr<LargeResponseSender> large;  // optional
  std::shared_ptr<CallRecord> record;
  std::shared_ptr<InFlightCalls> in_flight;
  std::shared_ptr<ServiceStats> stats;  // optional
  const Clock* clock = nullptr;
  std::optional<AdmissionGrant> grant;  // org-admitted calls
};

// Runs the handler, answers once, and leaves the in-flight table.
asio::awaitable<void> run_rpc_handler_task(HandlerTask task);

}  // namespace zev

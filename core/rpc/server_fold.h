// The server fold of one registration: decodes REQUESTs, refuses the ones
// that must be refused through the response sink, keeps the calls in
// flight, remembers CANCELs that come before their REQUEST, and starts one
// handler task per accepted REQUEST.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/rpc/rpc_handler.h"
#include "platform/clock.h"
#include "wire/shared_bytes.h"

namespace zev {

// CANCELs that found no call in flight, by call key, with their wall-clock
// arrival; at most kCapacity, none older than kMaxAge.
class EarlyCancels {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr uint64_t kMaxAgeNs = 30'000'000'000;

  void remember(const CallKey& k, uint64_t now_ns);
  // The arrival of a remembered CANCEL for `k`, which is forgotten.
  std::optional<uint64_t> take(const CallKey& k);
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<CallKey, uint64_t, CallKeyHash> entries_;
};

// Wall-clock nanoseconds since the epoch; nothing before the epoch.
std::optional<uint64_t> wall_ns(const Clock& clock);

class ServerFold {
 public:
  static constexpr uint64_t kDeadlineGraceNs = 10'000'000'000;

  ServerFold(std::shared_ptr<RpcHandler> handler, std::shared_ptr<RpcResponseSink> sink,
             std::shared_ptr<LargeResponseSender> large, std::shared_ptr<ServiceStats> stats,
             const Clock& clock);

  // Set by the request loop before each apply.
  void set_session(SessionId s) { session_ = s; }
  // Folds one event delivered by `from_node`; refusals are answered through
  // the sink, accepted REQUESTs start their handler task on the calling
  // thread's runtime. An org-admitted REQUEST brings its grant, which goes
  // to the handler task or, when none starts, is released here.
  void apply(NodeId from_node, const SharedBytes& event,
             std::optional<AdmissionGrant> grant = std::nullopt);

  const std::shared_ptr<InFlightCalls>& in_flight() const { return in_flight_; }
  size_t early_cancels() const { return early_.size(); }

 private:
  void refuse(const CallKey& k, uint16_t status, std::string_view text);

  std::shared_ptr<RpcHandler> handler_;
  std::shared_ptr<RpcResponseSink> sink_;
  std::shared_ptr<LargeResponseSender> large_;
  std::shared_ptr<ServiceStats> stats_;
  const Clock& clock_;
  std::shared_ptr<InFlightCalls> in_flight_ = std::make_shared<InFlightCalls>();
  EarlyCancels early_;
  SessionId session_ = 0;
};

}  // namespace zev

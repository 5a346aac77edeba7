// The ways devices reach the enrollment responder: the TCP accept loop (and,
// through handle_enrollment_connection, every other way in) under one limit
// of concurrent sessions, of which relayed streams have a share of their own
// and one host or site of direct connections only a few.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/relay/relay_client.h"
#include "platform/async_semaphore.h"
#include "platform/clock.h"
#include "platform/opening_pool.h"
#include "platform/shutdown_signal.h"
#include "sdk/enrollment/session.h"

namespace zev {

inline constexpr size_t kMaxEnrollmentSessions = 256;
// Of those, the share kept for streams spliced through the relay: they all
// come from the relay's address, so no per-source count can tell them apart.
inline constexpr size_t kRelayedEnrollmentSessions = 64;
// Direct sessions at once from one IPv4 address or one IPv6 /64.
inline constexpr size_t kEnrollmentSessionsPerSource = 8;
// Direct sessions at once from one IPv4 /24 or one IPv6 /56.
inline constexpr size_t kEnrollmentSessionsPerSite = 32;
inline constexpr Duration kAcceptErrorPause = std::chrono::milliseconds(50);

// How a stream reached the responder.
enum class EnrollmentWay : uint8_t { Direct, Relayed };

// The responder's bound on concurrent sessions, shared by every listener:
// `total` permits, `relayed` of them only for relayed streams and the rest
// only for direct ones, and at most `per_source` direct sessions from one
// IPv4 address or IPv6 /64 and `per_site` from one IPv4 /24 or IPv6 /56 (an
// IPv4-mapped IPv6 address counts as IPv4). A direct session that has not
// delivered its first handshake message gives way to a newcomer that finds
// its share full (see OpeningPool).
class EnrollmentSessionLimit {
 public:
  // One session's hold: a relayed permit, or a direct place that is given
  // back when it is dropped or cut.
  class Ticket {
   public:
    SemaphorePermit take_permit() { return std::move(permit_); }
    // The first handshake message is in.
    void opened() { direct_.opened(); }
    // How to end the session should it give way.
    void on_cut(std::function<void()> cut) { direct_.on_cut(std::move(cut)); }
    // Whether its first bytes are in, asked before it is cut.
    void on_spoken(std::function<bool()> spoken) { direct_.on_spoken(std::move(spoken)); }

   private:
    friend class EnrollmentSessionLimit;
    SemaphorePermit permit_;
    OpeningPool::Ticket direct_;
  };

  EnrollmentSessionLimit(size_t total, size_t relayed, size_t per_source,
                         size_t per_site = kEnrollmentSessionsPerSite);
  // The defaults above.
  static std::shared_ptr<EnrollmentSessionLimit> standard();

  // A ticket when the direct share, the source's count and its site's all
  // have room, or one of them holds a silent session to cut.
  std::optional<Ticket> admit_direct(const SocketAddr& source);
  std::optional<Ticket> admit_relayed();

  // Free permits of both shares together.
  size_t available() const;
  size_t available(EnrollmentWay way) const;
  // Direct sessions held now by `source`'s address (or /64).
  size_t sessions_from(const SocketAddr& source) const;
  // Direct sessions cut for a newcomer.
  uint64_t cut_count() const { return direct_->cut_count(); }
  // Direct sessions whose first handshake message is not in yet: each would
  // give way to a newcomer.
  size_t opening() const { return direct_->opening(); }

 private:
  std::shared_ptr<OpeningPool> direct_;
  AsyncSemaphore relayed_;
};

// Starts one session for `socket` when its way and source have room;
// otherwise closes it at once, so the peer sees the connection close without
// a byte. Never waits.
void handle_enrollment_connection(asio::ip::tcp::socket socket, EnrollmentWay way,
                                  std::shared_ptr<const EnrollmentService> service,
                                  const std::shared_ptr<EnrollmentSessionLimit>& limit);

// Accepts until `shutdown` is set (or the task is cancelled). An accept error
// pauses 50 ms on the service's clock; none is reported.
asio::awaitable<void> run_enrollment_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                                 std::shared_ptr<const EnrollmentService> service,
                                                 std::shared_ptr<EnrollmentSessionLimit> limit,
                                                 std::shared_ptr<ShutdownSignal> shutdown);

inline constexpr Duration kRelayListenerRetry = std::chrono::seconds(15);

// The latest relay attempt, read for the node's enrollment report.
struct RelayListenerStatus {
  mutable std::mutex mu;
  bool registered = false;
  std::optional<std::string> error;
  std::optional<SocketAddr> relay;  // the address registered with
};

// Where the relay listener finds its relay: the name looked up, and the
// node's client for the address.
struct RelayListenerEnv {
  std::function<std::vector<SocketAddr>(std::string_view)> lookup;
  std::function<std::shared_ptr<BlindRelayClient>(const SocketAddr&)> client_for;
  EntityKeypairHandle keypair;
};

// Registers with the relay (again every 15 s until it works), keeps the
// registration fresh and serves every spliced stream under the relayed
// share of the limit. `first_attempt` runs once, after the first attempt,
// whatever its outcome. Ends when the client stops delivering streams or at
// `shutdown`.
asio::awaitable<void> run_relay_enrollment_listener(std::string relay_text, RelayListenerEnv env,
                                                    std::shared_ptr<const EnrollmentService> service,
                                                    std::shared_ptr<EnrollmentSessionLimit> limit,
                                                    std::shared_ptr<RelayListenerStatus> status,
                                                    std::function<void()> first_attempt,
                                                    std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zev

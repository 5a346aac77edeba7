// The enrollment service of a node: the responder's static key, bound to the
// issuer key, and the bound TCP listener whose sessions redeem against the
// ledger.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/secure_bytes.h"
#include "platform/shutdown_signal.h"
#include "platform/socket_addr.h"
#include "sdk/enrollment/listeners.h"
#include "sdk/enrollment/redeem.h"

namespace zev {

inline constexpr std::string_view kResponderKeyContext = "zev-edev enrollment responder x25519 v1";

// The responder's X25519 secret: BLAKE3 derive-key over the issuer's seed.
// Never stored; the same on every start, and new with a new issuer key.
// The issuer must hold its secret.
SecretBytes<32> responder_static_key(const EntityKeypair& issuer);

struct EnrollmentServiceConfig {
  size_t max_sessions = kMaxEnrollmentSessions;
  Duration session_timeout = std::chrono::seconds(10);
  Duration first_message_timeout = kEnrollmentFirstMessageTimeout;
  // Kept out of max_sessions for relayed streams; below max_sessions.
  size_t relayed_sessions = kRelayedEnrollmentSessions;
  size_t sessions_per_source = kEnrollmentSessionsPerSource;
  size_t sessions_per_site = kEnrollmentSessionsPerSite;
};

struct EnrollmentServiceError {
  enum class Kind : uint8_t { IssuerMismatch, InvalidConfiguration, Listener };
  Kind kind = Kind::InvalidConfiguration;
  std::error_code io;  // Listener
  std::string message() const;
};

// The running service; dropping it stops the accept loop (sessions already
// started run on to their own deadlines).
class EnrollmentServiceHandle {
 public:
  EnrollmentServiceHandle(SocketAddr local, std::shared_ptr<const EnrollmentService> service,
                          std::shared_ptr<EnrollmentSessionLimit> limit,
                          std::shared_ptr<ShutdownSignal> shutdown, JoinHandle<void> accept_loop,
                          noise::PublicKey responder_key);
  EnrollmentServiceHandle(EnrollmentServiceHandle&&) = default;
  EnrollmentServiceHandle& operator=(EnrollmentServiceHandle&&) = delete;
  ~EnrollmentServiceHandle();

  const SocketAddr& local_addr() const { return local_; }
  const noise::PublicKey& responder_key() const { return responder_key_; }
  const std::shared_ptr<EnrollmentSessionLimit>& session_limit() const { return limit_; }
  const std::shared_ptr<const EnrollmentService>& service() const { return service_; }

 private:
  SocketAddr local_;
  std::shared_ptr<const EnrollmentService> service_;
  std::shared_ptr<EnrollmentSessionLimit> limit_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  JoinHandle<void> accept_loop_;
  noise::PublicKey responder_key_{};
};

// Checks that the ledger belongs to `issuer`, binds `listen` and starts the
// accept loop on `runtime`; every session judges with redeem_request.
Result<EnrollmentServiceHandle, EnrollmentServiceError> bind_enrollment_service(
    Runtime& runtime, const EnrollmentServiceConfig& config, const SocketAddr& listen,
    const EntityKeypair& issuer, EnrollmentRedeemer redeemer, Clock& clock);
// The same on a TCP socket already bound to the service's address (and
// perhaps listening): the port its owner chose stays held throughout.
// Anything but a stream socket is refused as a listener failure.
Result<EnrollmentServiceHandle, EnrollmentServiceError> bind_enrollment_service(
    Runtime& runtime, const EnrollmentServiceConfig& config, UniqueFd bound,
    const EntityKeypair& issuer, EnrollmentRedeemer redeemer, Clock& clock);

class ZoriNode;

// Makes `addr` (the default endpoint's contact address) the reflexive
// address the node announces, and announces at once: the pacing that would
// hold the announcement back is reset first. The announcement's outcome is
// not examined.
asio::awaitable<void> publish_enrollment_reflex(std::shared_ptr<ZoriNode> node, SocketAddr addr);

}  // namespace zev

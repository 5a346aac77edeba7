/*
 * Puts enrollment on a TCP listener, either by binding an address or by adopting a socket that is
 * already bound. Both routes check the configuration first, then hand a listening acceptor to
 * serve_on, which derives the responder key, wires incoming requests to redeem_request and spawns
 * the accept loop. The returned handle shares the service, the session limit and the shutdown
 * signal with that loop, and destroying the handle raises the signal. Separately,
 * publish_enrollment_reflex records an external address for the node and announces it.
 */
#include "sdk/enrollment/responder.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/announce/announcer.h"
#include "core/nat/nat_traversal.h"
#include "core/relay/tunnel_frame.h"
#include "core/zori/node.h"
#include "platform/blake3.h"

namespace zev {

// The key is a function of the identity's seed and a fixed context, so the same identity has the
// same responder key after a restart, with nothing extra to store.
SecretBytes<32> responder_static_key(const EntityKeypair& issuer) {
  const SecretBytes<kEntitySeedSize> seed = issuer.secret_bytes();
  ByteArray<32> derived = blake3_derive_key(kResponderKeyContext, seed.span());
  SecretBytes<32> key{std::span<const uint8_t, 32>(derived)};
  // The derived bytes sit in a plain array that does not clear itself, so they are wiped once the
  // SecretBytes copy is made.
  secure_wipe(derived.data(), derived.size());
  return key;
}

std::string EnrollmentServiceError::message() const {
  switch (kind) {
    case Kind::IssuerMismatch: return "ledger issuer does not match the serving identity";
    case Kind::InvalidConfiguration: return "invalid enrollment service configuration";
    case Kind::Listener: return "enrollment listener: " + io.message();
  }
  return "invalid enrollment service configuration";
}

EnrollmentServiceHandle::EnrollmentServiceHandle(SocketAddr local,
                                                 std::shared_ptr<const EnrollmentService> service,
                                                 std::shared_ptr<EnrollmentSessionLimit> limit,
                                                 std::shared_ptr<ShutdownSignal> shutdown,
                                                 JoinHandle<void> accept_loop,
                                                 noise::PublicKey responder_key)
    : local_(local),
      service_(std::move(service)),
      limit_(std::move(limit)),
      shutdown_(std::move(shutdown)),
      accept_loop_(std::move(accept_loop)),
      responder_key_(responder_key) {}

EnrollmentServiceHandle::~EnrollmentServiceHandle() {
  // This raises the signal without waiting for the accept loop, so sessions may still be winding
  // down when the destructor's body ends.
  if (shutdown_) shutdown_->set();
}

namespace {

using ServiceResult = Result<EnrollmentServiceHandle, EnrollmentServiceError>;

// Runs before a socket is opened or adopted, so a bad configuration has no effect on the network.
// The null checks must precede the lock, which reaches through the ledger pointer.
Status<EnrollmentServiceError> check_service(const EnrollmentServiceConfig& config,
                                             const EntityKeypair& issuer,
                                             const EnrollmentRedeemer& redeemer) {
  using Kind = EnrollmentServiceError::Kind;
  // Relayed sessions must stay below the total, which leaves at least one slot they cannot fill:
  // with 10 sessions, 9 relayed are accepted and 10 are not. A read-only identity is refused
  // because the responder key is derived from its secret.
  if (config.max_sessions == 0 || config.relayed_sessions >= config.max_sessions ||
      config.sessions_per_source == 0 || config.sessions_per_site == 0 ||
      config.session_timeout <= Duration::zero() || config.first_message_timeout <= Duration::zero() || !redeemer.ledger || !redeemer.issuer ||
      issuer.is_read_only()) {
    return err(EnrollmentServiceError{Kind::InvalidConfiguration, {}});
  }
  std::lock_guard lock(redeemer.ledger->ledger_mu);
  if (redeemer.ledger->ledger.issuer() != issuer.entity_id()) {
    return err(EnrollmentServiceError{Kind::IssuerMismatch, {}});
  }
  return {};
}

// Starts the accept loop on a listening acceptor.
ServiceResult serve_on(Runtime& runtime, const EnrollmentServiceConfig& config,
                       std::shared_ptr<asio::ip::tcp::acceptor> listener,
                       const EntityKeypair& issuer, EnrollmentRedeemer redeemer, Clock& clock) {
  std::error_code ec;
  // The address is read back from the socket rather than taken from the configuration, so a
  // request for port 0 reports the port the system chose.
  const SocketAddr local = socket_addr_of(listener->local_endpoint(ec));
  if (ec) return err(EnrollmentServiceError{EnrollmentServiceError::Kind::Listener, ec});

  auto service = std::make_shared<EnrollmentService>();
  service->static_secret = responder_static_key(issuer);
  service->session_timeout = config.session_timeout;
  service->first_message_timeout = config.first_message_timeout;
  // Kept as a plain pointer, so the caller's clock must outlive the service and the sessions that
  // use it.
  service->clock = &clock;
  // The closure owns the redeemer, which keeps the ledger and the issuer alive for as long as the
  // service exists.
  service->judge = [redeemer = std::move(redeemer)](const noise::Hash& binding, ByteSpan request) {
    return redeem_request(redeemer, binding, request);
  };
  const noise::PublicKey responder_key =
      noise::keypair_from_secret(service->static_secret).public_key;
  auto limit = std::make_shared<EnrollmentSessionLimit>(
      config.max_sessions, config.relayed_sessions, config.sessions_per_source,
      config.sessions_per_site);
  auto shutdown = std::make_shared<ShutdownSignal>();
  // The fields are filled in before this point; from here on the loop and the handle share the
  // service as const, so it can be read without a lock.
  std::shared_ptr<const EnrollmentService> shared = service;
  JoinHandle<void> loop =
      spawn(runtime, run_enrollment_accept_loop(listener, shared, limit, shutdown));
  return EnrollmentServiceHandle(local, std::move(shared), std::move(limit), std::move(shutdown),
                                 std::move(loop), responder_key);
}

}  // namespace

ServiceResult bind_enrollment_service(Runtime& runtime, const EnrollmentServiceConfig& config,
                                      const SocketAddr& listen, const EntityKeypair& issuer,
                                      EnrollmentRedeemer redeemer, Clock& clock) {
  ZEV_TRY(check_service(config, issuer, redeemer));
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(runtime.executor());
  std::error_code ec;
  const asio::ip::tcp::endpoint ep = tcp_endpoint(listen);
  listener->open(ep.protocol(), ec);
  // The option has to be set before bind to have an effect on it. Each step runs only if the one
  // before it succeeded, so ec keeps the first failure.
  if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener->bind(ep, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(EnrollmentServiceError{EnrollmentServiceError::Kind::Listener, ec});
  return serve_on(runtime, config, std::move(listener), issuer, std::move(redeemer), clock);
}

// Until the acceptor has taken the descriptor, `bound` still owns it and closes it on an early
// return. Releasing it before assign would leak it on failure, and not releasing it afterwards
// would close it twice.
ServiceResult bind_enrollment_service(Runtime& runtime, const EnrollmentServiceConfig& config,
                                      UniqueFd bound, const EntityKeypair& issuer,
                                      EnrollmentRedeemer redeemer, Clock& clock) {
  ZEV_TRY(check_service(config, issuer, redeemer));
  const auto failed = [](int e) {
    return err(EnrollmentServiceError{EnrollmentServiceError::Kind::Listener,
                                      std::error_code(e, std::system_category())});
  };
  const int fd = bound.get();
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) return failed(errno);
  // A datagram socket, for example, is turned away here with EPROTOTYPE instead of failing later
  // in listen.
  if (type != SOCK_STREAM) return failed(EPROTOTYPE);
  sockaddr_storage at{};
  socklen_t at_len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_len) != 0) return failed(errno);
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(runtime.executor());
  std::error_code ec;
  // The acceptor must be told the socket's family, which getsockname supplied; a family other than
  // AF_INET6 is treated as IPv4.
  listener->assign(at.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) return err(EnrollmentServiceError{EnrollmentServiceError::Kind::Listener, ec});
  (void)bound.release();  // the acceptor owns it now
  // Listening again only widens the backlog of a socket that listens already.
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(EnrollmentServiceError{EnrollmentServiceError::Kind::Listener, ec});
  return serve_on(runtime, config, std::move(listener), issuer, std::move(redeemer), clock);
}

// The node is taken by value so that the coroutine's frame keeps it, and the announcer reference
// into it, valid across the suspension.
asio::awaitable<void> publish_enrollment_reflex(std::shared_ptr<ZoriNode> node, SocketAddr addr) {
  Announcer& announcer = node->announcer();
  {
    NatState& nat = node->nat()->state;
    // The address is stored and the pacing reset under one lock, before the announcement starts.
    // The block ends ahead of co_await because a mutex must not stay locked over a suspension: the
    // coroutine may resume on another thread.
    std::lock_guard lock(nat.nat_state_lock);
    nat.local_reflex.store(std::optional<SocketAddr>(addr));
    announcer.reset_pacing();
  }
  auto announcing = announcer.announce_with_default_ttl();
  (void)co_await std::move(announcing);
}

}  // namespace zev

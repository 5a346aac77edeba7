// The node's side of a blind relay: one BlindRelayClient per relay address,
// shared by every user of that relay on the node. It registers the node
// (Hello, Challenge, Register), opens channels to other registrations, falls
// back to a TCP datagram tunnel when UDP goes unanswered, and turns the
// relay's splice offers into dial-backs. Replies reach it through the node's
// inbound path, which finds it in the node's relay registry.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/identity/entity.h"
#include "core/zori/egress/transport.h"
#include "core/zori/inbound/relay_unwrap.h"
#include "core/zori/inbound_datagram.h"
#include "core/zori/session_tables.h"
#include "core/relay/tunnel_frame.h"
#include "platform/async_mutex.h"
#include "platform/async_semaphore.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "wire/relay_frame.h"

namespace zev {

class ZoriNode;

inline constexpr size_t kRelayInboxCapacity = 32;
inline constexpr Duration kRelayReplyDeadline = std::chrono::milliseconds(1500);
inline constexpr int kRelayUdpAttempts = 2;
inline constexpr int kRelayTunnelAttempts = 3;
inline constexpr Duration kRelayTunnelOpeningDeadline = std::chrono::seconds(5);
inline constexpr Duration kRelayHandshakeDeadline = std::chrono::seconds(15);
inline constexpr size_t kSpliceOfferQueue = 16;
inline constexpr size_t kSpliceAcceptedQueue = 16;
inline constexpr size_t kSpliceDialBackPermits = 8;
inline constexpr size_t kSpliceRecentTokens = 64;

struct RelayClientError {
  enum class Kind : uint8_t { Io, NoAnswer, StreamClosed, Refused, ClientClosed };
  Kind kind = Kind::NoAnswer;
  std::error_code io;                               // Io
  RelayErrorCode code = RelayErrorCode::BadProof;  // Refused

  static RelayClientError from_io(std::error_code ec) { return {Kind::Io, ec, {}}; }
  static RelayClientError of(Kind k) { return {k, {}, {}}; }
  static RelayClientError refused(RelayErrorCode c) { return {Kind::Refused, {}, c}; }
  // "relay transport: {}", "relay did not answer", "relay closed the
  // stream", "relay refused: {}", "relay client closed".
  std::string message() const;
};

// What a client uses of its node.
struct RelayClientEnv {
  Transport transport;  // the node's UDP socket and RelayTunnels
  BoundedSender<InboundDatagram> inbound;  // the node's relay datagram queue
  std::shared_ptr<RelayAddrSet> relay_addrs;
  Clock* clock = nullptr;
  Runtime* runtime = nullptr;  // where the client's tasks run

  static RelayClientEnv of_node(const ZoriNode& node, Runtime& runtime);
};

class BlindRelayClient final : public RelayClientInbox,
                               public std::enable_shared_from_this<BlindRelayClient> {
 public:
  BlindRelayClient(SocketAddr relay, RelayClientEnv env);

  const SocketAddr& relay() const { return relay_; }
  Clock& clock() const { return *env_.clock; }

  // From the inbound path; never wait.
  bool offer_message(BlindRelayMessage message) override;
  bool offer_splice_token(const RelaySpliceToken& token) override;

  // The live tunnel to the relay, opened when there is none.
  asio::awaitable<Result<RelayTunnels::Sender, RelayClientError>> connect();
  // Hello, Challenge, Register, Registered: the registration lifetime.
  asio::awaitable<Result<Duration, RelayClientError>> register_node(const EntityKeypair& keypair);
  // Open: the channel id to the target registration.
  asio::awaitable<Result<uint32_t, RelayClientError>> open(const RelayRegistrationId& target);
  // Every later successful dial-back through this relay arrives here; a
  // listener started earlier for this client stops receiving offers.
  BoundedReceiver<asio::ip::tcp::socket> listen_for_splices();

  // The expected reply to an exchange, and how it is accepted.
  enum class Expect : uint8_t { Challenge, Registered, Opened };
  // One request with retries over one route: the node's UDP socket when
  // `tunnel` is empty, else that tunnel. The accepted reply.
  asio::awaitable<Result<BlindRelayMessage, RelayClientError>> round_trip(
      Bytes request, int attempts, std::optional<RelayTunnels::Sender> tunnel, Expect expect,
      RelayRegistrationId want);

 private:
  // Route choice with the tunnel fallback, under the exchange lock.
  asio::awaitable<Result<BlindRelayMessage, RelayClientError>> exchange(Bytes request, Expect expect,
                                                                        RelayRegistrationId want);

  SocketAddr relay_;
  RelayClientEnv env_;
  BoundedSender<BlindRelayMessage> inbox_in_;
  BoundedReceiver<BlindRelayMessage> inbox_out_;
  AsyncMutex exchange_lock_;
  AsyncMutex tunnel_lock_;
  std::mutex slot_mu_;
  std::optional<BoundedSender<RelaySpliceToken>> splice_slot_;
};

// The node's relay clients, by relay address; each is also the node's
// RelayClientInbox for that address.
class RelayClients {
 public:
  RelayClients(std::shared_ptr<RelayRegistry> registry, RelayClientEnv env)
      : registry_(std::move(registry)), env_(std::move(env)) {}
  static RelayClients of_node(const ZoriNode& node, Runtime& runtime);

  std::shared_ptr<BlindRelayClient> get_or_create(const SocketAddr& relay);

 private:
  std::mutex mu_;
  std::shared_ptr<RelayRegistry> registry_;
  RelayClientEnv env_;
  std::unordered_map<SocketAddr, std::shared_ptr<BlindRelayClient>, KeyedHash<SocketAddr>> clients_;
};

// The 17-byte opening and the status byte, within 15 s: the connection
// after status 0.
asio::awaitable<Result<asio::ip::tcp::socket, RelayClientError>> relay_tcp_handshake(
    SocketAddr relay, TcpOpeningKind kind, ByteArray<kRelayIdSize> argument, Clock& clock);

// Moves frames between the tunnel and the node until either side ends;
// removes only its own entry from RelayTunnels when it ends.
asio::awaitable<void> relay_tunnel_task(SocketAddr relay, asio::ip::tcp::socket socket,
                                        BoundedReceiver<Bytes> outgoing, RelayClientEnv env);

// One third of the lifetime, at least 5 s.
Duration relay_refresh_interval(Duration lifetime);

// Registers again every `interval` until aborted; failures are logged.
asio::awaitable<void> relay_refresh_task(std::shared_ptr<BlindRelayClient> client,
                                         EntityKeypairHandle keypair, Duration interval);

}  // namespace zev

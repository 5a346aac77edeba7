// The sockets and loops of `relay serve`: one UDP socket and one TCP
// listener on the same address and port, the UDP loop with its sweep, and
// the accept loop that starts a session per connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <string>

#include "core/relay/relay_serve_state.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr int kRelayBindAttemptsAnyPort = 64;
inline constexpr Duration kRelaySweepEvery = std::chrono::seconds(5);
inline constexpr Duration kRelayAcceptPause = std::chrono::milliseconds(50);
// Connections taken from the listen queue in one wake before the loop lets
// other work on its thread run.
inline constexpr size_t kRelayAcceptBatch = 1024;

struct RelaySockets {
  std::shared_ptr<asio::ip::udp::socket> udp;
  std::shared_ptr<asio::ip::tcp::acceptor> tcp;
};

// Binds UDP, then TCP on the same IP and the UDP socket's port: one attempt
// for a fixed port; for port 0 up to 64, the later ones on random ports in
// 49152..65535. The error is the last failure's text.
Result<RelaySockets, std::string> bind_relay_sockets(asio::any_io_executor ex, const SocketAddr& requested);

// Handles datagrams one at a time in arrival order, ignores sources in
// 100::/64, and sends each reply before the next receive.
asio::awaitable<void> relay_udp_loop(std::shared_ptr<RelayServeState> state,
                                     std::shared_ptr<asio::ip::udp::socket> udp);

// Sweeps the server every 5 s on the state's clock, traffic or not.
asio::awaitable<void> relay_sweep_loop(std::shared_ptr<RelayServeState> state);

// Accepts connections, emptying the listen queue at each wake; each takes a
// place in the state's TCP pool (none for it: refused and reset) and runs
// relay_tcp_session as a task of its own, which a newcomer's admission may
// cut while its opening is not in. A newcomer that has sent nothing yet
// takes only free room.
asio::awaitable<void> relay_accept_loop(std::shared_ptr<RelayServeState> state,
                                        std::shared_ptr<asio::ip::tcp::acceptor> tcp);

// The three loops until cancelled.
asio::awaitable<void> serve_relay(std::shared_ptr<RelayServeState> state, RelaySockets sockets);

}  // namespace zev

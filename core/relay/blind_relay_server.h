// The blind relay's state and its per-datagram logic. Nodes register after a
// stateless challenge; anyone who knows a registration id opens a channel to
// that node; Data on a channel is forwarded unchanged between its two ends.
// The server never sends: each handled datagram yields at most one reply and
// where it goes. It logs nothing; its counters are its only report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/result.h"
#include "platform/socket_addr.h"
#include "platform/source_prefix.h"
#include "wire/relay_frame.h"

namespace zev {

// Each source's share of the relay: TCP connections (held from the accept
// to the end, tunnels included) per host (an IPv4 address or IPv6 /64), per
// site (an IPv4 /24 or IPv6 /56) and per region (an IPv4 /16 or IPv6 /48),
// and UDP registrations per host and per site.
inline constexpr size_t kRelayTcpConnectionsPerHost = 64;
inline constexpr size_t kRelayTcpConnectionsPerSite = 512;
inline constexpr size_t kRelayTcpConnectionsPerRegion = 2048;
// TCP places that only proven connections hold: a tunnel once the relay has
// answered a Registered or an Opened through it, a splice request or a
// dial-back once its opening is in. When every place is taken, a newcomer
// takes that of the proven tunnel that has carried nothing but keep-alives
// (Hello) for longest: a tunnel in use carries requests or data.
inline constexpr size_t kRelayTcpPlacesKeptForProven = 1024;
// Proven tunnels that registrations of one key hold at most. A node keeps
// one tunnel to a relay; the rest leaves room for a tunnel not yet seen to
// have ended and a few processes under one identity. A tunnel of a full key
// takes the place of that key's tunnel that has worked least recently.
inline constexpr size_t kRelayTunnelsPerKey = 16;
// A tunnel that has not proven itself by then ends, its place given back;
// until then it gives way to a newcomer as a silent connection does. A
// client sends its first request as soon as the tunnel is up.
inline constexpr Duration kRelayTunnelProofDeadline = std::chrono::seconds(5);
inline constexpr size_t kRelayRegistrationsPerHost = 256;
inline constexpr size_t kRelayRegistrationsPerSite = 2048;
// A new TCP connection's first byte must come within this.
inline constexpr Duration kRelayFirstByteDeadline = std::chrono::seconds(1);
// Channels one source (a host, the TCP tunnels from that host with it)
// holds open to one registration: room for the devices of a site behind one
// NAT address, and
// few enough that one stranger cannot fill a node's handshakes with channels
// of its own (the node shares its work out by channel).
inline constexpr size_t kRelayChannelsPerSourceToTarget = 64;

struct RelayConfig {
  Duration registration_lifetime = std::chrono::seconds(90);
  // Also each TCP tunnel's per-frame idle limit.
  Duration channel_idle_limit = std::chrono::seconds(120);
  // The per-registration open window and splice window.
  Duration rate_window = std::chrono::seconds(10);
  Duration splice_wait = std::chrono::seconds(5);
  Duration splice_lifetime = std::chrono::seconds(60);
  uint64_t max_registrations = 100000;
  uint64_t max_channels_per_registration = 8192;
  uint64_t max_channels = 250000;
  size_t max_pending_splices = 1024;
  size_t splice_permits = 4096;
  size_t tcp_connection_permits = 8192;
  size_t tcp_connections_per_host = kRelayTcpConnectionsPerHost;
  size_t tcp_connections_per_site = kRelayTcpConnectionsPerSite;
  size_t tcp_connections_per_region = kRelayTcpConnectionsPerRegion;
  size_t tcp_kept_for_proven = kRelayTcpPlacesKeptForProven;
  size_t tunnels_per_key = kRelayTunnelsPerKey;
  Duration first_byte_deadline = kRelayFirstByteDeadline;
  Duration tunnel_proof_deadline = kRelayTunnelProofDeadline;
  // Registrations through TCP tunnels count per tunnel, not per site: the
  // TCP shares already bound the tunnels of one source.
  size_t registrations_per_host = kRelayRegistrationsPerHost;
  size_t registrations_per_site = kRelayRegistrationsPerSite;
  uint64_t splice_byte_limit = 1u << 20;  // per direction
  size_t channels_per_source_to_target = kRelayChannelsPerSourceToTarget;
  uint32_t opens_per_window = 16;
  uint32_t splices_per_window = 4;
  // Bytes waiting for one tunnel's TCP stream, and for all tunnels together:
  // a peer that stops reading pins no more than this.
  uint64_t tunnel_queue_bytes = uint64_t{1} << 20;
  uint64_t tunnel_bytes_budget = uint64_t{256} << 20;
};

struct RelayCounters {
  std::atomic<uint64_t> registrations_accepted{0};
  std::atomic<uint64_t> forwarded_packets{0};
  std::atomic<uint64_t> forwarded_bytes{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> splices{0};
  std::atomic<uint64_t> splice_bytes{0};
  std::atomic<uint64_t> tunnels{0};
  // Datagrams a full tunnel queue turned away (also counted in `dropped`).
  std::atomic<uint64_t> tunnel_queue_drops{0};
  // Tunnels ended at the proof deadline, never proven.
  std::atomic<uint64_t> unproven_tunnels{0};
  // Opens refused because their source held its channels to the target
  // (also counted in `refused`).
  std::atomic<uint64_t> channel_cap_refusals{0};

  static void add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

// One message to send and where.
struct RelayReply {
  Bytes datagram;
  SocketAddr to;
};

// A splice request the server accepted: the token offered to the target and
// the target's address at that moment.
struct SpliceBegun {
  RelaySpliceToken token{};
  SocketAddr target_addr;
};

class BlindRelayServer {
 public:
  // Draws the 32-byte secret; fails with the random source's errno.
  static Result<std::unique_ptr<BlindRelayServer>, int> create(RelayConfig config);
  // A server with a given secret, for tests and benchmarks.
  BlindRelayServer(RelayConfig config, const ByteArray<32>& secret);
  ~BlindRelayServer();
  BlindRelayServer(const BlindRelayServer&) = delete;
  BlindRelayServer& operator=(const BlindRelayServer&) = delete;

  // `unix_secs` is the wall clock in whole seconds (0 before 1970), `now`
  // the monotonic instant. Safe to call from any number of threads.
  std::optional<RelayReply> handle_datagram(const SocketAddr& from, ByteSpan bytes,
                                            uint64_t unix_secs, Instant now);

  // Expires stale pending splices, registrations and idle channels.
  void sweep(Instant now);

  struct Sizes {
    size_t registrations = 0;
    size_t channels = 0;
  };
  // Read together under the lock.
  Sizes sizes() const;
  RelayCounters& counters() { return counters_; }
  const RelayConfig& config() const { return config_; }
  // Register signatures verified so far: what refused Registers have cost.
  uint64_t signature_checks() const { return signature_checks_.load(std::memory_order_relaxed); }

  // A TCP tunnel's synthetic address and the host its connection comes
  // from: channels opened through the tunnel count against that host. Until
  // told, or once ended, a tunnel counts as a source of its own.
  void tunnel_opened(const SocketAddr& tunnel, const SocketAddr& peer);
  void tunnel_ended(const SocketAddr& tunnel);

  // Splice support. Takes a splice-window slot of a live registration and a
  // pending splice with a fresh token; refusal codes as the TCP status byte.
  Result<SpliceBegun, RelayErrorCode> begin_splice(const RelayRegistrationId& target, Instant now);
  // The current address of a live registration, or nothing.
  std::optional<SocketAddr> live_address(const RelayRegistrationId& id, Instant now) const;
  // Removes a pending splice; false when there was none.
  bool remove_pending_splice(const RelaySpliceToken& token);
  size_t pending_splices() const;

 private:
  struct Registration {
    std::vector<uint32_t> channel_ids;
    Instant expires_at;
    Instant open_window_start;
    Instant splice_window_start;
    SocketAddr address;
    RelayPublicKey key{};
    uint32_t opens_in_window = 0;
    uint32_t splices_in_window = 0;
    // Channels in `channel_ids` by the source each counts against.
    std::unordered_map<SourceKey, uint32_t, KeyedHash<SourceKey>> channels_by_source;
  };
  struct RelayChannel {
    SocketAddr opener;
    RelayRegistrationId target{};
    Instant last_activity;
    // The opener's host when it opened, through its tunnel if it had one.
    SourceKey counted_as{};
  };
  struct PendingSplice {
    RelayRegistrationId target{};
    Instant created;
  };

  std::optional<RelayReply> on_register(const SocketAddr& from, const BlindRelayMessage::Register& m,
                                        uint64_t unix_secs, Instant now);
  std::optional<RelayReply> on_open(const SocketAddr& from, const RelayRegistrationId& target,
                                    Instant now);
  std::optional<RelayReply> on_data(const SocketAddr& from, ByteSpan bytes, uint32_t channel,
                                    Instant now);
  RelayReply refuse(const SocketAddr& to, RelayErrorCode code);
  // The source an Open from `from` counts against; under mu_.
  SourceKey channel_source_locked(const SocketAddr& from) const;

  RelayConfig config_;
  ByteArray<32> secret_;
  mutable std::mutex mu_;
  SourceCounts registration_sources_;  // by each registration's address
  std::unordered_map<RelayRegistrationId, Registration, KeyedHash<RelayRegistrationId>> registrations_;
  std::unordered_map<uint32_t, RelayChannel, KeyedHash<uint32_t>> channels_;
  std::unordered_map<RelaySpliceToken, PendingSplice, KeyedHash<RelaySpliceToken>> pending_splices_;
  // Live tunnels' hosts, one entry per TCP place at most.
  std::unordered_map<SocketAddr, SourceKey, KeyedHash<SocketAddr>> tunnel_hosts_;
  RelayCounters counters_;
  std::atomic<uint64_t> signature_checks_{0};
};

// Whether a registration, splice or idle window has run out: `now - since`
// (0 when `since` lies after now) is at least `limit`.
bool relay_elapsed_at_least(Instant since, Instant now, Duration limit);

}  // namespace zev

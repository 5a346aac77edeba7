/*
 * Builds probe, install, renew and remove on UDP exchanges with the gateway. probe stores the
 * gateway's public address in external_ under mu_; install needs it, because a mapping reply
 * carries a port but no address, and so fails until a probe has succeeded. renew is another
 * install, while remove runs its own socket steps to log each failing stage and wait less long.
 * Sockets and buffers are coroutine locals, so external_ is the only member that changes after
 * construction.
 */
#include "core/natmap/nat_pmp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/as_tuple.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/timeout.h"
#include "platform/udp_endpoint.h"

namespace zev {
namespace {


constexpr const char* kMalformed = "malformed NAT-PMP response";
constexpr const char* kUnexpectedOpcode = "unexpected NAT-PMP response opcode";
// This and the next refusal are raised before a packet is sent. They go out as Transport, since
// Refused is kept for result codes the gateway sent.
constexpr const char* kZeroTtl =
    "NAT-PMP install with ttl=0 would unmap; caller must supply a non-zero lifetime";
constexpr const char* kNoProbe =
    "NAT-PMP install called before successful probe \u2014 external address cache empty, "
    "refusing to publish gateway's private IP as external";

using Udp = asio::ip::udp;

// Binds 0.0.0.0:0 and connects to the gateway, so only its datagrams arrive.
std::error_code open_connected(Udp::socket& sock, const SocketAddr& gateway, bool& bound) {
  std::error_code ec;
  bound = false;
  sock.open(Udp::v4(), ec);
  if (!ec) sock.bind(Udp::endpoint(Udp::v4(), 0), ec);
  if (ec) return ec;
  // Tells the failure stages apart: an error with bound still false came from open or bind, one
  // with bound true from connect. remove picks its warning by this.
  bound = true;
  sock.connect(to_udp_endpoint(gateway), ec);
  return ec;
}

}  // namespace

NatPmp::NatPmp(ByteArray<4> gateway, bool tcp, Clock& clock)
    : gateway_(SocketAddr::v4(gateway, kNatPmpPort)), tcp_(tcp), clock_(clock) {}

std::optional<ByteArray<4>> NatPmp::external_address() const {
  std::lock_guard lock(mu_);
  return external_;
}

// The request is a view, so the caller must keep its bytes alive until this finishes; probe and
// install hold them in their coroutine frames.
asio::awaitable<Result<Bytes, PortMapError>> NatPmp::exchange(ByteSpan request) {
  auto ex = co_await asio::this_coro::executor;
  Udp::socket sock(ex);
  bool bound = false;
  std::error_code ec = open_connected(sock, gateway_, bound);
  if (ec) co_return err(PortMapError::transport(ec.message()));
  auto [send_ec, sent] = co_await sock.async_send(asio::buffer(request.data(), request.size()), kAsTuple);
  (void)sent;
  if (send_ec) co_return err(PortMapError::transport(send_ec.message()));
  ByteArray<64> buf{};
  auto receive = sock.async_receive(asio::buffer(buf), kAsTuple);
  auto got = co_await with_timeout(clock_, std::move(receive), kNatPmpReplyDeadline);
  if (!got.ok()) co_return err(PortMapError::timeout());
  auto [recv_ec, n] = *got;
  // The deadline cancels the receive, which then completes as aborted.
  if (recv_ec == asio::error::operation_aborted) co_return err(PortMapError::timeout());
  if (recv_ec) co_return err(PortMapError::transport(recv_ec.message()));
  co_return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<Status<PortMapError>> NatPmp::probe() {
  const auto request = encode_external_address_request();
  auto reply = co_await exchange(request);
  if (!reply.ok()) co_return err(std::move(reply).error());
  auto decoded = NatPmpReply::decode(*reply);
  if (!decoded) co_return err(PortMapError::transport(kMalformed));
  if (decoded->opcode != NatPmpOpcode::ExternalAddress) {
    co_return err(PortMapError::transport(kUnexpectedOpcode));
  }
  if (decoded->result_code != 0) {
    co_return err(PortMapError::refused(std::string(nat_pmp_result_name(decoded->result_code))));
  }
  // Taken after the last co_await, so the mutex is not held across a suspension. A failed probe
  // returns earlier and leaves the previously learned address in place.
  std::lock_guard lock(mu_);
  external_ = decoded->external_address;
  co_return Status<PortMapError>();
}

asio::awaitable<PortMapResult> NatPmp::install(uint16_t internal_port, Duration ttl) {
  // Fractions of a second are cut off, so 500 ms becomes 0 and is rejected; on the wire a zero
  // lifetime asks for deletion.
  const uint32_t lifetime = whole_seconds_u32(ttl);
  if (lifetime == 0) co_return err(PortMapError::transport(kZeroTtl));
  // Checked before asking: a mapping made now could never be published, and
  // nobody would remove it.
  const auto external = external_address();
  if (!external) co_return err(PortMapError::transport(kNoProbe));
  // The internal port doubles as the suggested external one, but the gateway may choose another:
  // asking for 4000 and getting 40001 publishes the stored address with port 40001.
  const NatPmpMappingRequest request{tcp_, internal_port, internal_port, lifetime};
  const auto bytes = request.encode();
  auto reply = co_await exchange(bytes);
  if (!reply.ok()) co_return err(std::move(reply).error());
  auto decoded = NatPmpReply::decode(*reply);
  if (!decoded) co_return err(PortMapError::transport(kMalformed));
  // A UDP answer to a TCP request, or the reverse, counts as an unexpected opcode and yields no
  // PortMapping.
  const auto want = tcp_ ? NatPmpOpcode::MapTcp : NatPmpOpcode::MapUdp;
  if (decoded->opcode != want) co_return err(PortMapError::transport(kUnexpectedOpcode));
  if (decoded->result_code != 0) {
    co_return err(PortMapError::refused(std::string(nat_pmp_result_name(decoded->result_code))));
  }
  PortMapping m;
  m.ttl = std::chrono::seconds(decoded->lifetime);
  m.external = SocketAddr::v4(*external, decoded->external_port);
  m.internal_port = internal_port;
  m.protocol = PortMapProtocol::NatPmp;
  co_return m;
}

// The suggested external port is again the internal one, not that of mapping.external, so the
// result can differ from the old mapping and must replace it. A ttl of 0 fails before anything is
// sent.
asio::awaitable<PortMapResult> NatPmp::renew(PortMapping mapping) {
  co_return co_await install(mapping.internal_port, mapping.ttl);
}

asio::awaitable<void> NatPmp::remove(PortMapping mapping) {
  const auto port = log_field("internal_port", mapping.internal_port);
  // External port 0 with lifetime 0 is the delete form. The gateway finds the mapping by protocol
  // and internal port, so mapping.external is not used.
  const auto request = NatPmpMappingRequest{tcp_, mapping.internal_port, 0, 0}.encode();
  auto ex = co_await asio::this_coro::executor;
  Udp::socket sock(ex);
  bool bound = false;
  std::error_code ec = open_connected(sock, gateway_, bound);
  if (ec && !bound) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp,
                 "NAT-PMP remove: failed to bind UDP socket \u2014 mapping not revoked, gateway holds it until TTL",
                 port, log_field("error", ec.message()));
    co_return;
  }
  if (ec) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp,
                 "NAT-PMP remove: connect to gateway failed \u2014 mapping not revoked, gateway holds it until TTL",
                 port, log_field("error", ec.message()));
    co_return;
  }
  auto [send_ec, sent] = co_await sock.async_send(asio::buffer(request), kAsTuple);
  (void)sent;
  if (send_ec) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp,
                 "NAT-PMP remove: send to gateway failed \u2014 mapping not revoked, gateway holds it until TTL",
                 port, log_field("error", send_ec.message()));
    co_return;
  }
  ByteArray<16> buf{};
  auto receive = sock.async_receive(asio::buffer(buf), kAsTuple);
  auto got = co_await with_timeout(clock_, std::move(receive), kNatPmpRemoveDeadline);
  // The ok test must come first, as *got holds a value only when with_timeout succeeded. Both
  // outcomes mean that the deadline passed.
  const bool timed_out = !got.ok() || std::get<0>(*got) == asio::error::operation_aborted;
  if (timed_out) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp, "NAT-PMP remove: gateway did not ack within 200 ms \u2014 mapping may still be live",
                 port);
    co_return;
  }
  auto [recv_ec, n] = *got;
  if (recv_ec) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp, "NAT-PMP remove: recv error", port, log_field("error", recv_ec.message()));
    co_return;
  }
  if (n == 0) {
    ZEV_LOG_WARN(kLogTraversalPortmapNatpmp, "NAT-PMP remove: empty response from gateway", port);
    co_return;
  }
  if (n >= 4) {
    // The result code fills bytes 2 and 3, hence the 4-byte minimum: a reply starting 0, 129, 0, 2
    // reads as code 2.
    const uint16_t code = be::load16(buf.data() + 2);
    if (code != 0) {
      ZEV_LOG_WARN(kLogTraversalPortmapNatpmp, "NAT-PMP remove: gateway returned non-zero result code", port,
                   log_field("result_code", code));
    }
  }
}

}  // namespace zev

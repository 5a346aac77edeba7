// Asking the gateway to forward one public port to the node. Every mapper
// (NAT-PMP, UPnP, the sequential mapper over both, the null mapper) is a
// PortMapper; the port-mapper task and enrollment drive it through probe,
// install, renew and remove, from several tasks at once if they like.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

enum class PortMapProtocol : uint8_t { NatPmp = 0, Upnp = 1 };

// "NatPmp" or "Upnp".
std::string_view to_string(PortMapProtocol p);

// One installed mapping, copied freely.
struct PortMapping {
  // Whole seconds. NAT-PMP: what the gateway granted; UPnP: the lease asked for.
  Duration ttl{};
  SocketAddr external;  // what the gateway forwards to the node
  uint16_t internal_port = 0;
  PortMapProtocol protocol = PortMapProtocol::NatPmp;  // routes renew and remove

  std::string debug() const;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

struct PortMapError {
  enum class Kind : uint8_t { Unavailable, Timeout, Transport, Refused };
  Kind kind = Kind::Unavailable;
  std::string text;  // Transport and Refused; Refused texts are kebab-case reasons

  static PortMapError unavailable() { return {Kind::Unavailable, {}}; }
  static PortMapError timeout() { return {Kind::Timeout, {}}; }
  static PortMapError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static PortMapError refused(std::string t) { return {Kind::Refused, std::move(t)}; }

  // "unavailable", "timeout", "transport: {}", "refused: {}".
  std::string message() const;
  friend bool operator==(const PortMapError&, const PortMapError&) = default;
};

using PortMapResult = Result<PortMapping, PortMapError>;

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Whether a gateway of this kind answers; call before install.
  virtual asio::awaitable<Status<PortMapError>> probe() = 0;
  virtual asio::awaitable<PortMapResult> install(uint16_t internal_port, Duration ttl) = 0;
  // The new mapping replaces the old one.
  virtual asio::awaitable<PortMapResult> renew(PortMapping mapping) = 0;
  // Best effort: problems are logged or dropped by the mapper, never returned.
  virtual asio::awaitable<void> remove(PortMapping mapping) = 0;
};

// Used where no gateway or no LAN address was found: maps nothing.
class NullPortMapper final : public PortMapper {
 public:
  asio::awaitable<Status<PortMapError>> probe() override;
  asio::awaitable<PortMapResult> install(uint16_t internal_port, Duration ttl) override;
  asio::awaitable<PortMapResult> renew(PortMapping mapping) override;
  asio::awaitable<void> remove(PortMapping mapping) override;
};

// Whole seconds of `ttl`, capped at u32: the lifetime both protocols carry.
uint32_t whole_seconds_u32(Duration ttl);

}  // namespace zev

// Why a datagram was not sent: the one error of every send of the node's
// transport and of what the inbound path sends through it. It
// is the I/O error of the socket or of a relay tunnel, or, for the sends
// bounded by a deadline, the deadline that passed first. Operations that
// report an AdapterError (connect_via, control frames) turn it into the
// Connection variant.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "wire/adapter_error.h"

namespace zev {

class TransportError {
 public:
  enum class Kind : uint8_t {
    Io,        // the socket's error, or "relay tunnel closed"
    Deadline,  // the deadline passed before the send completed
  };

  static TransportError io(std::error_code code) { return TransportError(Kind::Io, code, {}, {}); }
  // `path` is the logical path the send was for (a Relayed path also when
  // the frame went by UDP to the relay).
  static TransportError deadline_passed(PeerAddr path, Duration deadline) {
    return TransportError(Kind::Deadline, {}, std::move(path), deadline);
  }

  Kind kind() const { return kind_; }
  // The I/O error; empty for a deadline.
  const std::error_code& code() const { return code_; }
  // A non-waiting send found the socket buffer or the tunnel queue full.
  bool would_block() const;

  // "send failed: {the I/O error's text}" or
  // "send to {path} exceeded the {deadline} datagram deadline".
  std::string message() const;
  // The Connection variant with message().
  AdapterError to_adapter_error() const { return AdapterError::connection(message()); }

 private:
  TransportError(Kind kind, std::error_code code, PeerAddr path, Duration deadline)
      : kind_(kind), code_(code), path_(std::move(path)), deadline_(deadline) {}

  Kind kind_;
  std::error_code code_;
  PeerAddr path_;
  Duration deadline_{0};
};

}  // namespace zev

// How peers are addressed and reached: PeerAddr keys every address table,
// PeerPath heads every peer-table entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/identity/entity.h"
#include "platform/socket_addr.h"

namespace zev {

struct PeerAddr {
  // Reached through a blind relay on one of its channels.
  struct Relayed {
    SocketAddr relay;
    uint32_t channel = 0;
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };

  std::variant<SocketAddr, Relayed> value;  // SocketAddr: reached by UDP

  static PeerAddr udp(SocketAddr a) { return PeerAddr{a}; }
  static PeerAddr relayed(SocketAddr relay, uint32_t channel) {
    return PeerAddr{Relayed{relay, channel}};
  }

  bool is_udp() const { return std::holds_alternative<SocketAddr>(value); }
  bool is_relayed() const { return !is_udp(); }
  // The UDP socket address, or the relay's for a relayed address.
  const SocketAddr& socket_addr() const {
    return is_udp() ? std::get<SocketAddr>(value) : std::get<Relayed>(value).relay;
  }
  const Relayed* relayed_part() const { return std::get_if<Relayed>(&value); }

  // "Udp(127.0.0.1:9000)" or "Relayed { relay: 10.0.0.1:4000, channel: 7 }".
  std::string debug() const;

  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

// "[Udp(...), Relayed { ... }]"
std::string debug(const std::vector<PeerAddr>& addrs);

template <class H>
void hash_append(H& h, const PeerAddr& a) {
  if (const auto* r = a.relayed_part()) {
    h.write_u64(1);
    hash_append(h, r->relay);
    h.write_u64(r->channel);
  } else {
    h.write_u64(0);
    hash_append(h, std::get<SocketAddr>(a.value));
  }
}

struct PeerPath {
  // The usual shape: the address, the node traffic goes through when the
  // address belongs to another node, and whether packets to the peer carry
  // a routing header with the peer as destination.
  struct Forwarded {
    std::optional<NodeId> next_hop;
    PeerAddr addr;
    bool routing_header = false;
    friend bool operator==(const Forwarded&, const Forwarded&) = default;
  };
  struct Direct {
    PeerAddr addr;
    friend bool operator==(const Direct&, const Direct&) = default;
  };

  std::variant<Forwarded, Direct> shape;

  static PeerPath forwarded(std::optional<NodeId> next_hop, PeerAddr addr, bool routing_header) {
    return PeerPath{Forwarded{next_hop, std::move(addr), routing_header}};
  }
  static PeerPath direct(PeerAddr addr) { return PeerPath{Direct{std::move(addr)}}; }

  bool is_forwarded() const { return std::holds_alternative<Forwarded>(shape); }
  const PeerAddr& addr() const {
    return is_forwarded() ? std::get<Forwarded>(shape).addr : std::get<Direct>(shape).addr;
  }
  const Forwarded* forwarded_part() const { return std::get_if<Forwarded>(&shape); }

  friend bool operator==(const PeerPath&, const PeerPath&) = default;
};

}  // namespace zev

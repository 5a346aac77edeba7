// The UPnP Internet Gateway Device client the UPnP mapper asks: search,
// external address, add a mapping, delete one. Every call blocks (SSDP,
// HTTP, SOAP) and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/natmap/port_mapper.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kWanIpConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

// A found gateway, as the client needs it for later requests.
struct IgdGateway {
  std::string control_url;
  std::string service_type;  // the WANIPConnection or WANPPPConnection it speaks
  std::string root_desc_url;

  // WANIPConnection:2 has AddAnyPortMapping; older services only AddPortMapping.
  bool offers_add_any_port() const { return service_type == kWanIpConnection2; }
  friend bool operator==(const IgdGateway&, const IgdGateway&) = default;
};

// No gateway answering within `window` is Unavailable; the rest Transport.
Result<IgdGateway, PortMapError> igd_search(Duration window);

// The gateway's external IPv4 address; the error is the client's text.
Result<SocketAddr, std::string> igd_external_address(const IgdGateway& gw);

struct IgdAddRequest {
  bool tcp = false;
  std::string internal_client;  // the node's LAN address as text
  uint16_t internal_port = 0;
  uint32_t lease = 0;  // seconds
  std::string description;
};

struct IgdAddFailure {
  enum class Kind : uint8_t {
    NotAuthorized,        // 606
    ZeroPort,             // internal port 0, refused before sending
    NoPortsAvailable,     // 728, or every AddPortMapping try conflicted
    PortInUse,            // 718
    OnlyPermanentLeases,  // 725
    DescriptionTooLong,   // refused before sending
    Request,              // anything else: transport, SOAP fault, bad answer
  };
  Kind kind = Kind::Request;
  std::string text;  // Request: the client's text of the failure

  // The mapper's error for this failure.
  PortMapError port_map_error() const;
};

inline constexpr int kIgdAddPortTries = 20;
inline constexpr uint16_t kIgdRandomPortLow = 32768;
inline constexpr uint16_t kIgdRandomPortHigh = 65534;
inline constexpr size_t kIgdMaxDescription = 256;

// One UPnP error code as an add failure (0 is not a failure).
IgdAddFailure igd_add_failure(int code);

// Adds a mapping and returns the external port the gateway reserved.
// WANIPConnection:2: one AddAnyPortMapping suggesting `suggested` (a random
// port when 0). Older services: AddPortMapping on random ports, another one
// on each conflict (718), at most 20 tries, then NoPortsAvailable; with
// `suggested` set, only that port, once (a conflict is PortInUse).
Result<uint16_t, IgdAddFailure> igd_add_port(const IgdGateway& gw, const IgdAddRequest& req,
                                             uint16_t suggested);

// DeletePortMapping; true when the gateway confirmed.
bool igd_delete_port(const IgdGateway& gw, bool tcp, uint16_t external_port);

// Deletes the mapping of `external_port` only while it still forwards to
// `internal_client`:`internal_port`; a lapsed port the gateway gave to
// another host is theirs. True when deleted.
bool igd_delete_port_if_ours(const IgdGateway& gw, bool tcp, uint16_t external_port,
                             const std::string& internal_client, uint16_t internal_port);

// A port in 32768..65534 from the OS random source.
uint16_t igd_random_port();

}  // namespace zev

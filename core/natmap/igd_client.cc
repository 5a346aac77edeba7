/*
 * Finds a UPnP internet gateway and manages its port mappings through miniupnpc's blocking calls.
 * A search comes first: it yields the control URL and service type that the other calls send their
 * commands to. Adding a mapping returns the external port actually obtained, which the caller
 * needs later to delete it. Nothing is kept here between calls; gateway and mapping details travel
 * in the arguments.
 */
#include "core/natmap/igd_client.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/random.h"

namespace zev {
namespace {

constexpr const char* kIgdDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

struct DevListFree {
  void operator()(UPNPDev* d) const { freeUPNPDevlist(d); }
};

// The library has no text for some codes and returns null; the number is appended either way, as
// in "UPnP error (999)".
std::string upnp_error_text(int code) {
  const char* s = strupnperror(code);
  std::string out = s ? std::string(s) : std::string("UPnP error");
  return out + " (" + std::to_string(code) + ")";
}

const char* protocol_name(bool tcp) { return tcp ? "TCP" : "UDP"; }

}  // namespace

// Runs in two steps: discovery collects devices for `window`, cut to whole milliseconds, then one
// usable gateway is picked from them. Silence on the network is reported as unavailable, other
// failures as transport errors.
Result<IgdGateway, PortMapError> igd_search(Duration window) {
  const int delay_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  const char* types[] = {kIgdDeviceType, nullptr};
  int error = UPNPDISCOVER_SUCCESS;
  // Cleared so that an error left by an earlier call is not reported as this search's, and saved
  // right after the call before anything else can overwrite it.
  errno = 0;
  std::unique_ptr<UPNPDev, DevListFree> devs(
      upnpDiscoverDevices(types, delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0));
  const int saved_errno = errno;
  if (!devs) {
    switch (error) {
      case UPNPDISCOVER_SUCCESS:
        return err(PortMapError::unavailable());
      case UPNPDISCOVER_SOCKET_ERROR:
        return err(PortMapError::transport("IGD I/O: " + std::string(std::strerror(saved_errno))));
      case UPNPDISCOVER_MEMORY_ERROR:
        return err(PortMapError::transport("IGD I/O: " + std::string(std::strerror(ENOMEM))));
      default:
        return err(PortMapError::transport("UPnP discovery failed (" + std::to_string(error) + ")"));
    }
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int found = UPNP_GetValidIGD(devs.get(), &urls, &data, lan, sizeof lan);
  if (found != 1 && found != 2) {
    // A non-zero code can come with allocated URLs even when the device is no use, so they are
    // released before leaving; 0 means nothing was found.
    if (found != 0) FreeUPNPUrls(&urls);
    return err(PortMapError::transport("invalid IGD response"));
  }
  IgdGateway gw;
  // The strings are copied before FreeUPNPUrls releases them. A null URL becomes empty, and the
  // check below refuses a gateway without a control URL or service type, since no command could be
  // addressed to it.
  gw.control_url = urls.controlURL ? urls.controlURL : "";
  gw.root_desc_url = urls.rootdescURL ? urls.rootdescURL : "";
  gw.service_type = data.first.servicetype;
  FreeUPNPUrls(&urls);
  if (gw.control_url.empty() || gw.service_type.empty()) {
    return err(PortMapError::transport("invalid IGD response"));
  }
  return gw;
}

Result<SocketAddr, std::string> igd_external_address(const IgdGateway& gw) {
  char ip[40] = {};
  const int r = UPNP_GetExternalIPAddress(gw.control_url.c_str(), gw.service_type.c_str(), ip);
  if (r != UPNPCOMMAND_SUCCESS) return err(upnp_error_text(r));
  // The gateway returns a bare address while the parser is given address and port, hence the ":0".
  // The port in the result therefore says nothing about a mapping.
  auto addr = SocketAddr::parse(std::string(ip) + ":0");
  if (!addr || addr->is_v6()) return err(std::string("not an IPv4 address: ") + ip);
  return *addr;
}

// Refused covers answers about the mapping itself; transport covers bad arguments and requests
// that failed in other ways. `text` is used only for Request.
PortMapError IgdAddFailure::port_map_error() const {
  switch (kind) {
    case Kind::NotAuthorized:
      return PortMapError::refused("action-not-authorized");
    case Kind::ZeroPort:
      return PortMapError::transport("zero port invalid");
    case Kind::NoPortsAvailable:
      return PortMapError::refused("no-ports-available");
    case Kind::PortInUse:
      return PortMapError::refused("external-port-in-use");
    case Kind::OnlyPermanentLeases:
      return PortMapError::refused("only-permanent-leases-supported");
    case Kind::DescriptionTooLong:
      return PortMapError::transport("description too long");
    case Kind::Request:
      break;
  }
  return PortMapError::transport("IGD request: " + text);
}

// Separates the codes that have a kind of their own; other codes keep their number inside the
// text.
IgdAddFailure igd_add_failure(int code) {
  using K = IgdAddFailure::Kind;
  switch (code) {
    case 606:
      return {K::NotAuthorized, {}};
    case 718:
      return {K::PortInUse, {}};
    case 725:
      return {K::OnlyPermanentLeases, {}};
    case 728:
      return {K::NoPortsAvailable, {}};
    default:
      return {K::Request, upnp_error_text(code)};
  }
}

uint16_t igd_random_port() {
  // The + 1 makes the high bound itself a possible port.
  constexpr uint64_t kSpan = kIgdRandomPortHigh - kIgdRandomPortLow + 1;
  return static_cast<uint16_t>(kIgdRandomPortLow + random_u64("igd port: random source failed: {}") % kSpan);
}

// `suggested` 0 leaves the choice of port open. A gateway with AddAnyPortMapping gets one request
// and may grant a different port than asked. On others a suggested port is tried once, and without
// one random ports are drawn until one is free.
Result<uint16_t, IgdAddFailure> igd_add_port(const IgdGateway& gw, const IgdAddRequest& req,
                                             uint16_t suggested) {
  using K = IgdAddFailure::Kind;
  // Both argument checks come before any request, so these failures leave the gateway untouched.
  if (req.internal_port == 0) return err(IgdAddFailure{K::ZeroPort, {}});
  if (req.description.size() > kIgdMaxDescription) return err(IgdAddFailure{K::DescriptionTooLong, {}});
  const std::string in_port = std::to_string(req.internal_port);
  const std::string lease = std::to_string(req.lease);
  const char* proto = protocol_name(req.tcp);
  if (gw.offers_add_any_port()) {
    const std::string ext = std::to_string(suggested ? suggested : igd_random_port());
    char reserved[8] = {};
    const int r = UPNP_AddAnyPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(),
                                         in_port.c_str(), req.internal_client.c_str(),
                                         req.description.c_str(), proto, nullptr, lease.c_str(), reserved);
    if (r != UPNPCOMMAND_SUCCESS) return err(igd_add_failure(r));
    char* end = nullptr;
    // The port comes back as text and must be a whole number from 1 to 65535. An empty reply,
    // "80x" and "70000" are refused; the range is checked before the cast, which would turn 70000
    // into 4464.
    const unsigned long port = std::strtoul(reserved, &end, 10);
    if (end == reserved || *end != '\0' || port == 0 || port > 65535) {
      return err(IgdAddFailure{K::Request, "bad NewReservedPort: " + std::string(reserved)});
    }
    return static_cast<uint16_t>(port);
  }
  const int tries = suggested ? 1 : kIgdAddPortTries;
  for (int i = 0; i < tries; ++i) {
    const uint16_t port = suggested ? suggested : igd_random_port();
    const std::string ext = std::to_string(port);
    const int r = UPNP_AddPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(),
                                      in_port.c_str(), req.internal_client.c_str(),
                                      req.description.c_str(), proto, nullptr, lease.c_str());
    if (r == UPNPCOMMAND_SUCCESS) return port;
    // Only a port already in use is worth another draw, and only when the port was ours to choose.
    // For example, 718 on the first draw and success on the second returns the second port.
    if (r != 718 || suggested) return err(igd_add_failure(r));
  }
  // Reached only when every random draw was in use.
  return err(IgdAddFailure{K::NoPortsAvailable, {}});
}

// False covers each failure alike, including a mapping that no longer exists.
bool igd_delete_port(const IgdGateway& gw, bool tcp, uint16_t external_port) {
  const std::string ext = std::to_string(external_port);
  return UPNP_DeletePortMapping(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(),
                                protocol_name(tcp), nullptr) == UPNPCOMMAND_SUCCESS;
}

// Asks the gateway who holds the external port and deletes only when the entry names this client
// and internal port, since another host may have taken the port meanwhile. A failed query deletes
// nothing and returns false.
bool igd_delete_port_if_ours(const IgdGateway& gw, bool tcp, uint16_t external_port,
                             const std::string& internal_client, uint16_t internal_port) {
  const std::string ext = std::to_string(external_port);
  // The library fills these buffers without being told their sizes, so they must not shrink below
  // what it may write.
  char client[64] = {};
  char port[8] = {};
  char desc[96] = {};
  char enabled[8] = {};
  char lease[24] = {};
  const int r = UPNP_GetSpecificPortMappingEntry(gw.control_url.c_str(), gw.service_type.c_str(), ext.c_str(),
                                                 protocol_name(tcp), nullptr, client, port, desc, enabled, lease);
  if (r != UPNPCOMMAND_SUCCESS) return false;
  // Compared as text: internal port 4000 matches only "4000", and an address spelled differently
  // counts as another host's.
  if (internal_client != client || std::to_string(internal_port) != port) return false;
  return igd_delete_port(gw, tcp, external_port);
}

}  // namespace zev

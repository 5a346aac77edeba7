// An enrolled device reaching the node it enrolled with as a mesh peer: the
// bundle's contact address first, then the enroller's registration at its
// blind relay, with the path that carried the session.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/enrollment/invite_record.h"
#include "core/identity/credential_bundle.h"
#include "core/zori/egress/transport.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/socket_addr.h"
#include "sdk/link_upkeep.h"

namespace zev {

class ZoriNode;
class Runtime;

inline constexpr Duration kEnrollerDirectShare = std::chrono::seconds(5);
inline constexpr Duration kEnrollerRetryPause = std::chrono::milliseconds(500);
// The budget of one attachment of a running device to its enroller.
inline constexpr Duration kEnrollerAttachLimit = std::chrono::seconds(20);

// How a bundle says the enroller is reached.
struct EnrollerContact {
  std::optional<SocketAddr> address;
  std::optional<InviteRelay> relay;
  ByteArray<32> key{};  // the enroller's Noise static key
  NodeId node_id = 0;

  static EnrollerContact of(const CredentialBundle& bundle);
};

// Whether the transport holds a relay TCP tunnel to `relay` now.
bool has_relay_tunnel(const Transport& transport, const SocketAddr& relay);

// "direct", "relay_tcp" or "relay"; else the failure text ("direct {}: ...",
// "relay {}: ...", both joined by "; ", or "the contact names no address").
// The direct stage has all of `budget`, or at most 5 s when a relay is
// named; failed attempts are repeated 500 ms apart on the node's clock. A
// session made stays installed in the node.
asio::awaitable<Result<std::string, std::string>> connect_to_enroller(Duration budget, ZoriNode& node,
                                                                      Runtime& runtime,
                                                                      EnrollerContact contact);

// `connect_to_enroller` within `budget` as the attach step of a link's
// upkeep; the node is held only while an attempt runs.
LinkAttach enroller_link_attach(std::weak_ptr<ZoriNode> node, Runtime& runtime, EnrollerContact contact,
                                Duration budget);

}  // namespace zev

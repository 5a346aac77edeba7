// What a receive loop runs with: counted references to the node's tables
// and services, and copies of the settings the inbound path reads. Cloning
// copies handles only; each receive loop owns its own copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/identity/entity.h"
#include "core/zori/node.h"
#include "core/zori/node_duration.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "platform/secure_bytes.h"
#include "wire/noise.h"

namespace zev {

struct DispatchContext {
  // Tables and services.
  std::shared_ptr<SessionLayer> sessions;  // peer table, address tables, session index, install locks
  std::shared_ptr<PendingHandshakes> pending_handshakes;
  std::shared_ptr<Router> router;
  std::shared_ptr<NodeTransport> transport;
  std::shared_ptr<const noise::KeyPair> noise_keypair;  // the responder's static key

  NodeId node_id = 0;
  std::shared_ptr<const SecretBytes<32>> psk;
  uint32_t effective_subnet = 0;
  NatTraversalSettings nat;

  // Copied from the configuration as they are.
  uint64_t dispatch_count = 0;
  uint32_t count_value = 0;
  uint8_t dispatch_byte = 0;
  uint16_t dispatch_u16 = 0;
  std::array<uint8_t, 3> flag_bytes{};
  bool sensing_switch = false;

  // The routed-handshake rotation gate compares a session's silence with it.
  NodeDuration session_timeout;
  // min(session_timeout, 3 x heartbeat_interval), the product saturating.
  NodeDuration silence_window;
  // Twice the configuration's 5-second value.
  NodeDuration doubled_short;
  NodeDuration liveness_window;
  NodeDuration dispatch_long;
  NodeDuration dispatch_window;
};

// min(session_timeout, 3 x heartbeat_interval).
NodeDuration silence_window(NodeDuration session_timeout, NodeDuration heartbeat_interval);

}  // namespace zev

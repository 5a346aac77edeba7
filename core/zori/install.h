// Making a freshly handshaken session the one live session of a peer, and
// retiring the incarnation it replaces.
#pragma once

#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "wire/session_keys.h"

namespace zev {

struct InstallOutcome {
  bool installed = false;
  SessionId session_id = 0;       // the new session's id, also when not installed
  uint64_t route_generation = 0;  // meaningful only when installed
};

// Installs the session of `keys` for `peer` on `path`. With
// `expected_session`, installs only over an existing entry whose session has
// exactly that id; otherwise nothing changes and `installed` is false.
//
// Takes the install lock and the peer's stripe; the previous session's
// incarnation is retired, its id leaves the session index, the peer's
// address, cleanup entries and route are refreshed, and org routing is told
// that the session set changed.
InstallOutcome install_session(SessionLayer& layer, NodeId peer, const PeerPath& path,
                               const SessionKeys& keys,
                               const std::optional<ByteArray<32>>& handshake_hash,
                               std::optional<SessionId> expected_session);

}  // namespace zev

// The node authority directory: everything that makes a node a member of
// its (single) org. `authority.lock` serializes adoption ceremonies;
// `owner-membership.json`, `owner-audience.key` and `revocation-state.json`
// hold the membership, the owner audience and the floors.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/node_authority_error.h"
#include "core/org/org_floors.h"
#include "core/org/owner_audience.h"
#include "core/org/owner_membership.h"
#include "core/org/revocation_store.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"

namespace zev {

class Clock;

inline constexpr std::string_view kOwnerMembershipFile = "owner-membership.json";
inline constexpr std::string_view kOwnerAudienceFile = "owner-audience.key";
inline constexpr std::string_view kRevocationStateFile = "revocation-state.json";
inline constexpr std::string_view kAuthorityLockFile = "authority.lock";

// A verified, loaded authority. Immutable; shared read-only once installed.
struct NodeAuthority {
  RevocationStore::Handle store;
  NodeAuthorityConfig config;
  OwnerAudienceCredential audience;
};
using NodeAuthorityHandle = std::shared_ptr<const NodeAuthority>;

// Creates or opens a lock file (0600, no symbolic link, never blocking on a
// special file), refuses anything but a regular file and waits for its
// exclusive lock. The error is the I/O text.
Result<FileLock, std::string> open_exclusive_lock_file(const std::string& path,
                                                       FileOps& ops = default_file_ops());

// Whole-file reads; nothing when the file does not exist.
Result<std::optional<Bytes>, NodeAuthorityError> read_optional_authority_file(
    const std::string& path, FileOps& ops = default_file_ops());
// As above, refusing a file with any group or other permission first.
Result<std::optional<Bytes>, NodeAuthorityError> read_owner_audience_file(
    const std::string& path, FileOps& ops = default_file_ops());

// Durable replacement (0600): StateIo before the rename, DurabilityUncertain
// when the rename landed but the directory flush failed.
Status<RevocationStoreError> write_authority_file(const std::string& path, ByteSpan bytes,
                                                  FileOps& ops = default_file_ops());

// The adoption ceremony: on success the directory holds exactly the
// candidate membership and the result is the directory as reloaded.
Result<NodeAuthorityHandle, NodeAuthorityError> normalize_authority_directory(
    const std::string& dir, const OrgMembershipCert& cert, const EntityId& node,
    uint64_t skew_secs, const OrgFloors* bundle, const OwnerAudienceCredential* audience,
    FileOps& ops = default_file_ops());

// Reads and verifies the directory at `clock`'s wall time (the node's);
// writes nothing but what opening the floor store may recover. An audience
// key of another org than the membership's is AudienceOrgMismatch.
Result<NodeAuthorityHandle, NodeAuthorityError> load_node_authority(
    const std::string& dir, const EntityId& node, const Clock& clock,
    FileOps& ops = default_file_ops());

}  // namespace zev

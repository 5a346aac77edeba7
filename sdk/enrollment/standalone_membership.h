// A member device's standalone subnet or channel membership: the link it
// redeemed over mesh RPC, the issuing node and, once delivered, the
// credential, kept in an owner-only enrollment store of its own under the
// state directory's `subnets` or `channels`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channels/token_chain.h"
#include "core/enrollment/invite_record.h"
#include "core/identity/enrollment_store.h"
#include "core/subnet/subnet_credentials.h"
#include "sdk/enrollment/device.h"

namespace zev {

enum class StandaloneKind : uint8_t { Subnet, Channel };

inline constexpr std::string_view kSubnetMembershipContext = "zev-edev standalone subnet membership v1";
inline constexpr std::string_view kChannelMembershipContext = "zev-edev standalone channel membership v1";
inline constexpr std::string_view kSubnetMembershipDirContext = "zev-edev standalone subnet membership dir v1";
inline constexpr std::string_view kChannelMembershipDirContext = "zev-edev standalone channel membership dir v1";

// Record ("RMSM" subnet, "RMCM" channel), integers little-endian:
//   offset  size  field
//        0     4  tag
//        4     2  u16 version, 1
//        6     4  u32 I
//       10     I  the link's signed invite record
//     10+I    32  device entity key
//     42+I     8  NodeId of the issuing node
//     50+I     1  credential flag; when 1: u32 C and C bytes (SubnetCredentialSet
//                 for RMSM, TokenChain for RMCM)
//        .     1  left flag; when 1: u64 left_at (never with a credential)
//     L-32    32  BLAKE3 derive-key (the kind's context) of every byte before
Bytes encode_standalone_membership(StandaloneKind kind, ByteSpan invite_raw, const EntityId& device,
                                   NodeId issuer_node, const std::optional<Bytes>& credential,
                                   std::optional<uint64_t> left_at);

// The store's directory name for a link: 24 hex digits, the first 12 bytes
// of BLAKE3 derive-key (the kind's directory context) over its invite digest.
std::string standalone_membership_dir_name(StandaloneKind kind, const InviteRecord& invite);

// What a record holds once every check passed.
struct StandaloneMembershipRecord {
  InviteRecord invite;
  EntityId device;
  NodeId issuer_node = 0;
  std::optional<SubnetCredentialSet> subnet;  // RMSM credential
  std::optional<TokenChain> chain;            // RMCM credential
  std::optional<uint64_t> left_at;
};

// Any flaw is CorruptState. `now` is the chain check's clock.
Result<StandaloneMembershipRecord, DeviceJoinError> decode_standalone_membership(StandaloneKind kind,
                                                                                ByteSpan bytes, uint64_t now);

class StandaloneMembership {
 public:
  // A new store at `dir` (which must not exist): no credential, not left.
  static Result<StandaloneMembership, DeviceJoinError> create(const std::string& dir, StandaloneKind kind,
                                                              const InviteRecord& invite, const EntityId& device,
                                                              NodeId issuer_node, FileOps& ops = default_file_ops());
  static Result<StandaloneMembership, DeviceJoinError> open(const std::string& dir, StandaloneKind kind,
                                                            uint64_t now, FileOps& ops = default_file_ops());

  StandaloneMembership(StandaloneMembership&&) noexcept = default;
  StandaloneMembership& operator=(StandaloneMembership&&) noexcept = default;

  // Installs delivered or renewed credentials of a subnet membership; the
  // leaf must be the offer's for this device.
  Status<DeviceJoinError> persist_subnet(const SubnetCredentialSet& credentials);
  // Installs a delivered chain of a channel membership; it must grant the
  // offer to this device at `now`.
  Status<DeviceJoinError> persist_channel(const TokenChain& chain, uint64_t now);
  // Whether the membership was newly marked as left (a second call writes nothing).
  Result<bool, DeviceJoinError> mark_left(uint64_t now);

  StandaloneKind kind() const { return kind_; }
  const StandaloneMembershipRecord& record() const { return record_; }
  // The store's directory name, which is also the relation's identity;
  // derived once, since deriving it is a key derivation.
  const std::string& name() const { return name_; }

 private:
  StandaloneMembership(EnrollmentStore store, StandaloneKind kind, StandaloneMembershipRecord record);

  Status<DeviceJoinError> write(const std::optional<Bytes>& credential, std::optional<uint64_t> left_at);

  EnrollmentStore store_;
  StandaloneKind kind_;
  StandaloneMembershipRecord record_;
  std::string name_;
};

// Every membership of a kind kept under `dir` (the state directory's
// `subnets` or `channels`), each with its store open and locked, ordered by
// directory name. A missing directory is an empty list; entries that are not
// directories are skipped; one store that cannot be opened or whose record
// fails a check fails the whole load: "subnet membership {path}: {reason}"
// ("channel membership …"), or "subnet memberships {dir}: {reason}" when the
// directory cannot be listed.
Result<std::vector<StandaloneMembership>, std::string> load_standalone_memberships(
    const std::string& dir, StandaloneKind kind, uint64_t now, FileOps& ops = default_file_ops());

// Where renewed credentials of the relation admitted at `verifier` go: the
// first subnet membership there not left, by its directory name.
struct RenewableSubnetMembership {
  std::string dir_name;
  StandaloneMembershipRecord record;
};
std::optional<RenewableSubnetMembership> find_renewable_subnet_membership(
    const std::vector<StandaloneMembership>& memberships, NodeId verifier);

// The org links waiting in `orgs-pending`, by file name; unreadable or
// undecodable files are skipped, an unreadable directory is empty.
struct PendingOrgInvite {
  std::string file_name;
  InviteRecord invite;
};
std::vector<PendingOrgInvite> list_pending_org_invites(const std::string& dir);

}  // namespace zev

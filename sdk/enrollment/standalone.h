// The request a member device sends over mesh RPC to redeem a standalone
// link (one subnet, org or channel relation without mesh membership).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capabilities/org_membership_cert.h"
#include "core/channels/token_chain.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/ledger_error.h"
#include "core/enrollment/org_credential_stash.h"
#include "core/enrollment/redemption_intent.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_call_error.h"
#include "core/rpc/rpc_handler.h"
#include "core/rpc/serve_rpc.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/enrollment/renew.h"

namespace zev {

// One label for links of all three kinds.
inline constexpr std::string_view kStandaloneJoinLabel = "zev-edev standalone subnet join v1";
inline constexpr std::string_view kStandaloneRedeemService = "zez.enroll.standalone.redeem";
// How far a request's issued_at may be from the service's clock, either way.
inline constexpr uint64_t kStandaloneSkewSecs = 300;

// Byte form ("RMSJ"), integers little-endian, L + 136 bytes:
//   offset  size field
//        0     4 "RMSJ"
//        4     4 u32 L
//        8     L invite: the link's raw invite (not decoded here)
//      8+L    32 device
//     40+L     8 issuer_node: the node the request is addressed to
//     48+L     8 issued_at: the device's wall clock, unix seconds
//     56+L    16 nonce
//     72+L    64 Ed25519 signature by device over the label and bytes 0..72+L
struct StandaloneJoinRequest {
  Bytes invite;
  EntityId device;
  NodeId issuer_node = 0;
  uint64_t issued_at = 0;
  ByteArray<16> nonce{};
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes encode() const;
  // The fields of a well-formed record; nothing otherwise (no reason given).
  static std::optional<StandaloneJoinRequest> decode(ByteSpan bytes);

  friend bool operator==(const StandaloneJoinRequest&, const StandaloneJoinRequest&) = default;
};

class ZoriNode;

// What the issuing node grants standalone links with, shared by every call.
struct StandaloneRedeemService {
  std::shared_ptr<InviteService> ledger;
  std::shared_ptr<const SubnetNodeIssuer> subnet;  // none: no subnet links
  std::vector<PermissionToken> channels;           // the node's channel grant links
  std::shared_ptr<const EntityKeypair> channel_signer;  // signs the links it mints
  std::shared_ptr<const OrgCredentialStash> org_stash;  // none: no org links
  SubnetRenewalService::FloorCheck floor_revokes;       // unset: no floor covers anything
};

// Who asks: the node the request reached and the entity the caller proved
// over its current session (none: not proven).
struct StandaloneCaller {
  NodeId own_node = 0;
  std::optional<EntityId> proven;
};

// The grant for a ready claim, by the invite's offer:
//   0 + SubnetCredentialSet | 1 (pending) | 2 + u32 156 + certificate +
//   audience flag [+ 97-byte audience record] | 3 + TokenChain
Result<Bytes, EnrollmentRefusal> issue_standalone_grant(const StandaloneRedeemService& service,
                                                        const InviteRecord& invite, const EntityId& device,
                                                        const ClaimKey& claim, uint64_t now);

// One request judged at `now`: the grant's bytes, or the refusal. A claim
// recorded before a failed issue stays recorded.
Result<Bytes, EnrollmentRefusal> judge_standalone_redeem(const StandaloneRedeemService& service, ByteSpan body,
                                                         const StandaloneCaller& caller, uint64_t now);

// The handler of "zez.enroll.standalone.redeem": status 0 and the grant, or
// status 2 and "subnet join refused: {}".
std::shared_ptr<RpcHandler> standalone_redeem_handler(std::weak_ptr<ZoriNode> node,
                                                      std::shared_ptr<const StandaloneRedeemService> service);
// Registers it on `node`; like serve_rpc, call it on the blocking pool.
Result<ServeHandle, ServeError> serve_standalone_redeem(const std::shared_ptr<ZoriNode>& node,
                                                        std::shared_ptr<const StandaloneRedeemService> service);

// What the device received.
struct StandaloneOutcome {
  enum class Kind : uint8_t { Subnet, Pending, Org, Channel };
  Kind kind = Kind::Pending;
  std::optional<SubnetCredentialSet> subnet;  // Subnet
  std::optional<OrgMembershipCert> cert;      // Org
  std::optional<Bytes> audience;              // Org: the 97-byte record, when sent
  Bytes chain;                                // Channel: the chain's bytes as received
};

// A status-0 reply body, or the failure's text.
Result<StandaloneOutcome, std::string> read_standalone_reply(ByteSpan body);

// A failed redemption call in the device's terms: a lost link says so.
std::string standalone_call_failure(const RpcCallError& e);

// The device's node proves its entity to `issuer_node`, then asks it for the
// relation of the link `invite` within `timeout` on the node's clock.
asio::awaitable<Result<StandaloneOutcome, std::string>> request_standalone_membership(
    std::shared_ptr<ZoriNode> node, const EntityKeypair& device, Bytes invite, NodeId issuer_node,
    Duration timeout);

}  // namespace zev

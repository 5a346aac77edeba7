// The request a device sends to renew its subnet leaf before it lapses.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/enrollment/invite_record.h"
#include "core/enrollment/invite_service.h"
#include "core/enrollment/ledger_error.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_handler.h"
#include "core/rpc/serve_rpc.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

inline constexpr std::string_view kSubnetRenewalLabel = "zev-edev subnet leaf renewal v1";
inline constexpr std::string_view kSubnetRenewalService = "zez.enroll.subnet.renew";
// How far a renewal's timestamp may be from the service's clock, either way.
inline constexpr uint64_t kRenewalSkewSecs = 300;

// Byte form ("RMSR"), integers little-endian, L + 128 bytes:
//   offset  size field
//        0     4 "RMSR"
//        4     4 u32 L
//        8     L invite: the raw invite the device joined with (not decoded here)
//      8+L    32 device
//     40+L     8 timestamp: the device's wall clock, unix seconds
//     48+L    16 nonce
//     64+L    64 Ed25519 signature by device over the label and bytes 0..64+L
struct SubnetLeafRenewal {
  Bytes invite;
  EntityId device;
  uint64_t timestamp = 0;
  ByteArray<16> nonce{};
  Signature signature{};

  Bytes encode_body() const;
  Bytes signing_message() const;
  Bytes encode() const;
  // The fields of a well-formed record; nothing otherwise (no reason given).
  static std::optional<SubnetLeafRenewal> decode(ByteSpan bytes);

  friend bool operator==(const SubnetLeafRenewal&, const SubnetLeafRenewal&) = default;
};

class ZoriNode;

// What the issuing node renews with: its ledger (behind the ledger's mutex),
// the subnet grant it issues leaves under (none: it cannot), and the floor
// question asked of its floor records (unset: no floor covers anything).
struct SubnetRenewalService {
  using FloorCheck = std::function<bool(const SubnetOffer& offer, const EntityId& device)>;

  std::shared_ptr<InviteService> ledger;
  std::shared_ptr<const SubnetNodeIssuer> issuer;
  FloorCheck floor_revokes;
};

// Whether a subject floor of the node's subnet state covers the offer's scope
// or an enclosing subnet for `device` and any of the offer's rights.
SubnetRenewalService::FloorCheck node_floor_check(std::weak_ptr<ZoriNode> node);

// One renewal judged at `now` (unix seconds): the encoded credential set of
// a fresh leaf, or the refusal. The ledger is read, never changed.
Result<Bytes, EnrollmentRefusal> judge_subnet_renewal(const SubnetRenewalService& service, ByteSpan body,
                                                      uint64_t now);

// The handler of "zez.enroll.subnet.renew": status 0 and the credential set,
// or status 2 and "renewal refused: {}". Once the service is gone, every
// request is refused as unavailable.
std::shared_ptr<RpcHandler> subnet_renewal_handler(std::weak_ptr<const SubnetRenewalService> service);
// Registers it on `node`; like serve_rpc, call it on the blocking pool.
Result<ServeHandle, ServeError> serve_subnet_renewal(const std::shared_ptr<ZoriNode>& node,
                                                     std::weak_ptr<const SubnetRenewalService> service);

// The device asks `target` for a fresh leaf for the subnet offer of `invite`
// within `timeout` on the node's clock; the set, or the failure's text.
asio::awaitable<Result<SubnetCredentialSet, std::string>> renew_subnet_leaf(std::shared_ptr<ZoriNode> node,
                                                                            NodeId target,
                                                                            const EntityKeypair& device,
                                                                            const InviteRecord& invite,
                                                                            Duration timeout);

}  // namespace zev

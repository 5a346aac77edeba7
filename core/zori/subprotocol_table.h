// The fixed table of subprotocol ids the frame dispatcher knows: which arm
// slot an id has and whether the stream receive gate applies to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/packet.h"

namespace zev {

namespace subprotocol {
inline constexpr SubprotocolId kChannelData = 0x0000;
inline constexpr SubprotocolId kMigration = 0x0500;
inline constexpr SubprotocolId kMembership = 0x0A00;
inline constexpr SubprotocolId kIdentityProof = 0x0A01;
inline constexpr SubprotocolId kSubnetAdmission = 0x0A02;
// A peer ends the session the packet is sealed in (it is shutting down).
inline constexpr SubprotocolId kSessionEnd = 0x0A04;
inline constexpr SubprotocolId kStreamWindow = 0x0B00;
inline constexpr SubprotocolId kStreamNack = 0x0B01;
inline constexpr SubprotocolId kStreamReset = 0x0B02;
inline constexpr SubprotocolId kStreamAckRanges = 0x0B03;
inline constexpr SubprotocolId kCapabilityAnnouncement = 0x0C00;
inline constexpr SubprotocolId kRouteWithdrawal = 0x0C01;
inline constexpr SubprotocolId kSensingRegistration = 0x0C02;
inline constexpr SubprotocolId kSensingAttestation = 0x0C03;
inline constexpr SubprotocolId kOrgScopedAnnouncement = 0x0C04;
inline constexpr SubprotocolId kReflex = 0x0D00;
inline constexpr SubprotocolId kRendezvous = 0x0D01;
inline constexpr SubprotocolId kReplication = 0x0E00;
inline constexpr SubprotocolId kMeshDatabase = 0x0F00;
inline constexpr SubprotocolId kFolds = 0x1000;
inline constexpr SubprotocolId kBlobTransfer = 0x1100;
}  // namespace subprotocol

// Ids that have an arm slot, in table order.
inline constexpr SubprotocolId kArmIds[] = {
    subprotocol::kChannelData,     subprotocol::kMigration,
    subprotocol::kMembership,      subprotocol::kIdentityProof,
    subprotocol::kSubnetAdmission, subprotocol::kStreamWindow,
    subprotocol::kStreamNack,      subprotocol::kStreamReset,
    subprotocol::kStreamAckRanges, subprotocol::kCapabilityAnnouncement,
    subprotocol::kRouteWithdrawal, subprotocol::kSensingRegistration,
    subprotocol::kSensingAttestation, subprotocol::kOrgScopedAnnouncement,
    subprotocol::kReflex,          subprotocol::kRendezvous,
    subprotocol::kReplication,     subprotocol::kMeshDatabase,
    subprotocol::kFolds,           subprotocol::kBlobTransfer,
    subprotocol::kSessionEnd,
};
inline constexpr size_t kArmSlots = sizeof(kArmIds) / sizeof(kArmIds[0]);

struct SubprotocolInfo {
  std::optional<uint8_t> arm_slot;  // index into kArmIds; none: no arm exists for the id
  bool gated = false;               // passes the stream receive gate first
  bool counts_bytes = false;        // the gate counts its bytes against the receive window
};

SubprotocolInfo subprotocol_info(SubprotocolId id);

// The stream-control ids: gated, never held, never counted.
constexpr bool is_stream_control(SubprotocolId id) { return id >= 0x0B00 && id <= 0x0B03; }

}  // namespace zev

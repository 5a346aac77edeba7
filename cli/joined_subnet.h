// The subnet relation of an installed join when `up` starts the device:
// which relation is active at its verifier, a renewal of a leaf close to
// expiry, the admission at the verifier, and the status the node reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/cli_error.h"
#include "core/enrollment/invite_record.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct AttachmentTable;
class ZoriNode;
class Runtime;
class DeviceJoinState;

// How long before expiry a leaf valid for `lifetime` seconds is renewed:
// (L - 60) / 3 from 61 s on, else L / 3, never below 1 s.
uint64_t subnet_renewal_margin(uint64_t lifetime);
// Whether the leaf is due at `now` (unix seconds).
bool subnet_leaf_due(const SubnetGrant& leaf, uint64_t now);

// The two legs that talk to the verifier.
struct JoinedSubnetLegs {
  // A fresh credential set, or why not.
  std::function<Result<SubnetCredentialSet, std::string>()> renew;
  // Nothing when admitted, else the refusal's text.
  std::function<std::optional<std::string>(const SubnetCredentialSet&)> admit;
};

// What the start found, for the report, the link state and the write-back.
struct JoinedSubnetStart {
  std::string status_json;  // members sorted by name
  std::optional<bool> active;
  std::optional<bool> admitted;
  std::optional<std::string> detail;
  // Set when the renewal succeeded: written into the join after start.
  std::optional<SubnetCredentialSet> renewed;
};

// The join's subnet relation at start. Nothing when the join holds no subnet
// offer or its credential set does not decode. A failure to record the
// active relation ends the start ("subnet attachment record: {}", exit 1).
Result<std::optional<JoinedSubnetStart>, CliError> start_joined_subnet(
    const std::optional<SubnetOffer>& offer, const std::optional<Bytes>& credentials,
    NodeId verifier, bool left, AttachmentTable& table, bool attached, uint64_t now,
    const JoinedSubnetLegs& legs);

// The legs over the running node: "zez.enroll.subnet.renew" at the
// verifier, then subnet admission, each within its own budget.
JoinedSubnetLegs node_subnet_legs(const std::shared_ptr<ZoriNode>& node, Runtime& runtime,
                                  const DeviceJoinState& join);

}  // namespace zev

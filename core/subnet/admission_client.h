// The asking side of subnet admission: prove this node's entity to a
// verifier under a credential set and ask to be admitted, or withdraw.
// Each leg is sent up to three times, waiting a third of its budget.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "core/identity/entity.h"
#include "core/subnet/admission_tables.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/packet.h"

namespace zev {

struct SubnetAdmissionError {
  enum class Kind : uint8_t { Refused, Transport, NoSession, NoReply };
  Kind kind = Kind::Transport;
  uint8_t code = 0;  // Refused: the SubnetError code
  std::string text;  // Transport: what failed

  static SubnetAdmissionError refused(uint8_t c) { return {Kind::Refused, c, {}}; }
  static SubnetAdmissionError transport(std::string t) { return {Kind::Transport, 0, std::move(t)}; }
  // "subnet admission refused: subnet:{code}", "subnet admission: {text}",
  // "no session to the verifier", "no admission reply from the verifier"
  std::string message() const;
  friend bool operator==(const SubnetAdmissionError&, const SubnetAdmissionError&) = default;
};

// What the client needs of the node.
class SubnetClientHost {
 public:
  virtual ~SubnetClientHost() = default;
  virtual bool is_peer(NodeId node) = 0;
  // Sends one 0x0A02 event to the verifier; the transport's text on failure.
  virtual asio::awaitable<Status<std::string>> send_leg(NodeId verifier, Bytes leg) = 0;
  virtual Clock& clock() = 0;
};

asio::awaitable<Status<SubnetAdmissionError>> request_subnet_admission(
    Duration budget, SubnetClientHost& host, PendingAdmissionReplies& replies,
    const EntityKeypair& own, SubnetCredentialSet credentials, NodeId verifier,
    EntityId authority, SubnetId subnet, uint8_t rights);

// Whether the verifier removed an admission.
asio::awaitable<Result<bool, SubnetAdmissionError>> release_subnet_admission(
    Duration budget, SubnetClientHost& host, PendingAdmissionReplies& replies, EntityId authority,
    SubnetId subnet, NodeId verifier);

}  // namespace zev

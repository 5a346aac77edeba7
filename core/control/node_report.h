// What a running node reports about itself: NodeReport and the two records
// nested in it. The node sends it on the control channel as a JSON value
// whose objects have their members sorted; readers match members by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zev {

// A free-form JSON value kept as its compact text.
using JsonText = std::string;

// The enrollment responder of `up --enroll`; fields in written order.
struct EnrollmentReport {
  std::optional<std::string> endpoint;  // written as null when absent
  std::string listen;
  std::string port_mapping;
  std::optional<std::string> mapped_tcp;  // null when absent
  std::optional<std::string> mapped_udp;  // null when absent
  std::string enrollment_key;
  std::string issuer;
  std::string issuer_fingerprint;
  std::string domain_name;
  std::optional<std::string> relay;  // the next four left out when absent
  std::optional<std::string> relay_state;
  std::optional<std::string> relay_error;
  std::optional<std::string> relay_transport;
  std::vector<std::string> created;  // left out when empty
  std::optional<JsonText> subnet;
  std::vector<JsonText> channels;  // left out when empty

  bool operator==(const EnrollmentReport&) const = default;
};

// The installed join of a node that runs as a device of another mesh.
struct JoinedReport {
  std::optional<JsonText> subnet;
  std::optional<JsonText> channel;
  std::string issuer_fingerprint;
  std::string domain_name;
  std::optional<std::string> contact;  // written as null when absent
  std::optional<std::string> relay;
  bool attached = false;
  std::optional<std::string> path;
  std::optional<std::string> detail;

  bool operator==(const JoinedReport&) const = default;
};

struct NodeReport {
  std::string incarnation;
  uint32_t pid = 0;
  std::string node_id;  // "0x" + 16 lowercase hex digits
  std::string entity_id;
  std::string public_key;
  std::string bind;
  std::string psk_source;
  std::string trust_domain;
  uint64_t started_at = 0;
  std::optional<EnrollmentReport> enrollment;
  std::optional<JoinedReport> joined;
  std::optional<std::string> org;
  std::optional<JsonText> org_state;

  bool operator==(const NodeReport&) const = default;

  // Compact JSON, every object's members in ascending byte order; absent
  // optional members follow the written rules of each record.
  std::string encode_json() const;

  // Reads one JSON value (an object, or an array of the 13 values in order).
  // The nine run facts are required; unknown members are skipped; a member
  // repeated anywhere in it, a wrong type or a negative number refuses the
  // whole report, nested records included. The refusal text names the fault.
  static Result<NodeReport, std::string> decode_json(std::string_view text);
};

}  // namespace zev

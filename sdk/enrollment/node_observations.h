// What a running node answers about members and floors: its own view
// (`members`), and the signed requests an operator's command hands it to
// answer itself or carry to the node they name (`members_forward`,
// `org_floor_forward`, `subnet_floor_query`). The node only carries: every
// attestation is checked by the command that signed the request. Also the
// two mesh services the forwards call: "zez.members.observe" and
// "zez.org.floor.apply".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sdk/enrollment/members_observation.h"
#include "core/rpc/serve_rpc.h"
#include "platform/result.h"

namespace zev {

class Runtime;
class ZoriNode;
struct NodeAuthority;

inline constexpr std::string_view kOrgFloorApplyService = "zez.org.floor.apply";
inline constexpr uint64_t kDefaultObservationWaitMs = 10'000;
inline constexpr uint64_t kMaxObservationWaitMs = 20'000;

// The request's `wait_ms`: a non-negative integer, at most 20,000; anything
// else is 10,000.
uint64_t observation_wait_ms(const std::string& request);

// Whether `record` still admits its peer: made on the peer's current
// session `session`, under the node's current admission generation
// `generation`, and before its expiry at unix second `now`.
bool admission_in_force(const SubnetAdmissionRecord& record, SessionId session, uint64_t generation, uint64_t now);

// The admission of `peer` in force on its current session, or nothing.
std::optional<SubnetAdmissionRecord> current_subnet_admission(ZoriNode& node, NodeId peer, uint64_t now);

// The admissions in force of the peers heard from within the node's idle
// timeout, in node id order.
std::vector<SubnetAdmissionRecord> collect_subnet_admissions(ZoriNode& node, uint64_t now);

// The key of the first object of the list `objects`, from index `at` on,
// whose `subject` is 64 hexadecimal digits; `at` is left on that object
// (or past the end when there is none).
std::optional<EntityId> next_subject_key(const nlohmann::json& objects, size_t& at);

// How each usable object of an inventory's `issued` list stands against the
// floors of `authority`: {"floor_here", "standing", "subject"} rows, none
// unless the request concerns this node's own org (`own_org`) and it has
// adopted one. A missing or malformed `approved_generation` is
// "unknown_generation", one below the floor "revoked_here", else
// "admissible_here".
nlohmann::json floor_standing_rows(const nlohmann::json& issued, const NodeAuthority* authority, bool own_org);

// The node the operations serve. Blocking: they run on a control
// connection's thread, never on a runtime thread.
struct NodeObservations {
  std::weak_ptr<ZoriNode> node;
  Runtime* runtime = nullptr;
  // The enrollment inventory of a node with enrollment: {"issued": [...],
  // "unrecorded_offers": n} or the failure text. Absent otherwise.
  std::function<Result<std::string, std::string>(std::string_view kind, std::string_view target)> inventory;
};

// Each answers its reply object, or {"error": text}.
std::string members_operation(NodeObservations& o, const std::string& request);
std::string members_forward_operation(NodeObservations& o, const std::string& request);
std::string org_floor_forward_operation(NodeObservations& o, const std::string& request);
std::string subnet_floor_query_operation(NodeObservations& o, const std::string& request);
// One of the four by its name.
std::string observation_operation(NodeObservations& o, const std::string& op, const std::string& request);

// Plain registrations holding the node weakly. Like `serve_rpc` they may
// block for the announce lock: call them on the blocking pool.
Result<ServeHandle, ServeError> serve_members_observe(const std::shared_ptr<ZoriNode>& node);
Result<ServeHandle, ServeError> serve_org_floor_apply(const std::shared_ptr<ZoriNode>& node);

}  // namespace zev

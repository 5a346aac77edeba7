// Options whose default is a number or a boolean. The parser works with
// texts, so each default is rendered once per process and then shown in help
// and parsed like a typed value.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

enum class TypedDefault : uint8_t {
  Node,                        // --node: 1
  SupervisorNode,              // --supervisor-node: 1
  Origin,                      // --origin: 0
  WithTasks,                   // --with-tasks: true
  WithMemories,                // --with-memories: true
  GenerationOne,               // --generation: 1 (identity revoke, subnet issue-*)
  GenerationZero,              // --generation: 0 (org issue-cert, org approve)
  TopologyEpoch,               // --topology-epoch: 0
  TtlSecsWeek,                 // --ttl-secs: 604800
  TtlSecsYear,                 // --ttl-secs: 31536000
  TtlSecsAnnounce,             // --ttl-secs: 300 (cap announce)
  AnnounceVersion,             // --version: 1 (cap announce)
  Concurrency,                 // --concurrency: 0
  SubnetGeneration,            // --subnet-generation: 1
  MaxRegistrations,            // --max-registrations: 100000
  MaxChannelsPerRegistration,  // --max-channels-per-registration: 8192
  Limit,                       // --limit: 100
  SinceSeq,                    // --since-seq: 0
  SkewSecs,                    // --skew-secs: 0
  InviteTtlSecs,               // --invite-ttl-secs: 900
  PskTtlSecs,                  // --psk-ttl-secs: 2592000
  Fresh,                       // --fresh: false
  Remote,                      // --remote: false
};

inline constexpr int kTypedDefaultCount = 23;

// The rendered text; the same object for the life of the process.
const std::string& typed_default(TypedDefault which);

}  // namespace zev

// The node report the control tests, the fake node process and the
// benchmarks serve: fixed ids and keys, with the caller's incarnation and pid.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/control/node_report.h"

namespace zev::testing {

inline NodeReport sample_node_report(std::string incarnation, uint32_t pid) {
  NodeReport r;
  r.incarnation = std::move(incarnation);
  r.pid = pid;
  r.node_id = "0x000000000000001f";
  r.entity_id = std::string(64, 'e');
  r.public_key = std::string(64, 'b');
  r.bind = "127.0.0.1:4000";
  r.psk_source = "generated";
  r.trust_domain = std::string(32, 'd');
  r.started_at = 1700000000;
  return r;
}

}  // namespace zev::testing

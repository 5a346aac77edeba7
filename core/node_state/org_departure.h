// Recording that this device left its org, at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace zev {

struct OrgDeparture {
  std::string org;
  std::optional<uint64_t> left_at;
  bool newly_left = false;

  bool operator==(const OrgDeparture&) const = default;
};

// An existing marker is reported unchanged; else the owner membership's org
// is recorded with `now`. Blocking; run on the blocking pool.
Result<OrgDeparture, std::string> record_org_departure(const std::string& authority_dir,
                                                       uint64_t now);

}  // namespace zev

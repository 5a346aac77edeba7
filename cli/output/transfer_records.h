// The row `transfer ls` and `transfer status` print for one of a holder's
// fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/output/out_value.h"

namespace zev {

struct TransferStatus;

// transfer_id, peer, hash (64 lowercase hex digits), bytes_received,
// total_bytes (left out when absent, in every format).
struct TransferRow {
  uint64_t transfer_id = 0;
  uint64_t peer = 0;
  std::string hash;
  uint64_t bytes_received = 0;
  std::optional<uint64_t> total_bytes;

  static TransferRow from(const TransferStatus& s);
  OutValue record() const;
  friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

}  // namespace zev

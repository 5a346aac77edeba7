// Where a chunk's transfer time goes, recorded only on a node asked to keep
// it (a benchmark's holder and requester): one record per reply the holder
// sent and one per chunk the requester fetched, each a sum over the chunk.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/clock.h"

namespace zev {

// The holder's side of one reply.
struct ReplyTiming {
  Duration open{};  // the chunk file opened and verified (on the blocking pool)
  Duration read{};  // slices copied out of the chunk file
  Duration send{};  // packets sealed and handed to the socket
  Duration wait{};  // waiting for window or congestion room
  uint32_t waits = 0;
};

// The requester's side of one chunk, from its first reply packet to its last.
struct FetchTiming {
  Duration open{};        // between packets of one receive batch: opening and routing
  Duration round_trip{};  // between batches: the window grant out, the next slices in
  uint32_t round_trips = 0;
  Duration reassembly{};  // packets put in order and appended
  Duration hash{};        // the running hash and its end
};

// Two packets of one transfer further apart than this were not in one receive
// batch: the receiver waited for the holder in between.
inline constexpr Duration kSameBatchGap = std::chrono::microseconds(50);

class TransferTimings {
 public:
  explicit TransferTimings(Clock& clock) : clock_(&clock) {}
  Clock& clock() const { return *clock_; }

  void add(const ReplyTiming& t);
  void add(const FetchTiming& t);
  // Everything recorded so far; leaves the lists empty.
  std::vector<ReplyTiming> take_replies();
  std::vector<FetchTiming> take_fetches();

 private:
  Clock* clock_;
  std::mutex mu_;
  std::vector<ReplyTiming> replies_;
  std::vector<FetchTiming> fetches_;
};

// Each field's median over the records (zero for none).
ReplyTiming median_of(std::span<const ReplyTiming> records);
FetchTiming median_of(std::span<const FetchTiming> records);

}  // namespace zev

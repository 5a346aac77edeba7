/*
 * Collects timing records under one mutex and reduces spans of them to medians. An add appends to
 * its list until that list is full; a take hands the whole list to the caller. The median
 * functions touch no shared state and need no lock.
 */
#include "core/redaduduv/transfer_timings.h"

#include <algorithm>

namespace zev {

namespace {

// Enough for every chunk of a 64 GiB fetch; later records are dropped.
constexpr size_t kTimingsKept = 16384;

template <class Record, class Field>
Field median_field(std::span<const Record> records, Field Record::*field) {
  // With no records, the index below would be 0 into an empty vector.
  if (records.empty()) return Field{};
  std::vector<Field> values;
  values.reserve(records.size());
  for (const Record& r : records) values.push_back(r.*field);
  // Partial ordering is enough, and it shuffles only the copy. An even count yields the upper
  // middle value: 1, 2, 3, 10 gives index 2, so 3.
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

void TransferTimings::add(const ReplyTiming& t) {
  std::lock_guard lock(mu_);
  if (replies_.size() < kTimingsKept) replies_.push_back(t);
}

void TransferTimings::add(const FetchTiming& t) {
  std::lock_guard lock(mu_);
  if (fetches_.size() < kTimingsKept) fetches_.push_back(t);
}

std::vector<ReplyTiming> TransferTimings::take_replies() {
  std::lock_guard lock(mu_);
  // Emptying the list also makes room under kTimingsKept, so a full list accepts records again.
  return std::exchange(replies_, {});
}

std::vector<FetchTiming> TransferTimings::take_fetches() {
  std::lock_guard lock(mu_);
  return std::exchange(fetches_, {});
}

// Fields are reduced independently, so the result may match no single record.
ReplyTiming median_of(std::span<const ReplyTiming> records) {
  ReplyTiming m;
  m.open = median_field(records, &ReplyTiming::open);
  m.read = median_field(records, &ReplyTiming::read);
  m.send = median_field(records, &ReplyTiming::send);
  m.wait = median_field(records, &ReplyTiming::wait);
  m.waits = median_field(records, &ReplyTiming::waits);
  return m;
}

FetchTiming median_of(std::span<const FetchTiming> records) {
  FetchTiming m;
  m.open = median_field(records, &FetchTiming::open);
  m.round_trip = median_field(records, &FetchTiming::round_trip);
  m.round_trips = median_field(records, &FetchTiming::round_trips);
  m.reassembly = median_field(records, &FetchTiming::reassembly);
  m.hash = median_field(records, &FetchTiming::hash);
  return m;
}

}  // namespace zev

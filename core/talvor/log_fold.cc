/*
 * Rebuilds a model's state from its checkpoint and the log on disk without writing to either.
 * fold_log does the work for both models: it settles the origin, opens the scan, restores the
 * checkpoint's map and counter, then visits the log's entries and lets the model's apply change
 * the map. The small functions before it hold the per-entry rules. The scan travels with the
 * result, so the log stays held while the state is in use.
 */
#include "core/talvor/log_fold.h"

#include <algorithm>

#include "core/hulvo/segment_scan.h"
#include "core/talvor/event_meta.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

// GCC 12 sees the error arm of a decoded map's result freed through a
// pointer it cannot follow and warns about a free that does not happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace zev {

bool fold_halts_at(uint64_t seq) {
  // kNoSeq also marks "nothing folded yet" in folded_through_after, so no folded entry may carry
  // it as a real number.
  if (seq != kNoSeq) return false;
  ZEV_LOG_ERROR(kLogTalvor,
                "talvor fold halting: hulvo seq reached u64::MAX (sentinel collision); this means the file has "
                "assigned every possible seq value, an effectively impossible-without-bug condition");
  return true;
}

std::optional<uint64_t> counter_after(ByteSpan payload, uint64_t origin) {
  if (payload.size() < kEventMetaSize) return std::nullopt;
  const EventMeta m = decode_event_meta(payload);
  // An event numbered kNoSeq is passed over because adding one would wrap to 0.
  if (m.seq == kNoSeq || m.origin_hash != origin) return std::nullopt;
  return m.seq + 1;
}

uint64_t folded_through_after(uint64_t folded_through, uint64_t start_seq, uint64_t seq, bool folded) {
  // With start_seq 5, folded_through starts at 4. Event 5 folds and moves it to 5; if event 6
  // fails it stays there, and event 7 does not move it either, since 6 is still expected.
  const uint64_t expected = folded_through == kNoSeq ? start_seq : folded_through + 1;
  return folded && seq == expected ? seq : folded_through;
}

void log_fold_error(uint64_t seq, const HulvoError& e) {
  ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvor, "talvor fold error", log_field("seq", seq), log_field("error", e.message()));
}

namespace {

TalvorError hulvo_error(HulvoError e) { return TalvorError::hulvo(std::move(e)); }

// What the adapter's open does before its fold task starts (the origin its
// builder picks, the channel's lock, the checkpoint and its checks), then
// its fold task up to the end of the log as the open finds it.
template <class Model, class Apply>
Result<LogFolded<Model>, TalvorError> fold_log(const Hulvo& store, uint64_t origin, bool adopt, Apply&& apply) {
  const auto& dir = store.persistent_dir();
  if (!dir) return err(hulvo_error(HulvoError::channel("persistent checkpoint requires a persistent directory")));
  FileOps& ops = store.state()->ops != nullptr ? *store.state()->ops : default_file_ops();
  if (adopt && origin == 0) {
    auto cp = load_checkpoint(store, Model::kChannel);
    if (!cp.ok()) return err(hulvo_error(std::move(cp).error()));
    if (*cp) origin = (*cp)->origin;
  }
  auto scan = SegmentScan::open(ops, *dir, Model::kChannel);
  if (!scan.ok()) return err(hulvo_error(std::move(scan).error()));
  // Loaded again now that the scan is open; if the checkpoint's origin changed since the first
  // read, the comparison below refuses it.
  auto cp = load_checkpoint(store, Model::kChannel);
  if (!cp.ok()) return err(hulvo_error(std::move(cp).error()));
  if (*cp && ((*cp)->version != kCheckpointVersion || (*cp)->origin != origin)) {
    return err(hulvo_error(HulvoError::decode("Talvor checkpoint version or origin mismatch")));
  }
  LogFolded<Model> out;
  uint64_t start_seq = 0;
  uint64_t counter = 0;
  if (*cp) {
    ModelSnapshot part{std::move((*cp)->state), (*cp)->last_seq};
    auto unwrapped = unwrap_part(Model::kWord, part);
    if (!unwrapped.ok()) return err(hulvo_error(std::move(unwrapped).error()));
    auto map = Model::decode_map(unwrapped->map_body);
    if (!map.ok()) return err(hulvo_error(HulvoError::decode("deserialize snapshot: " + map.error().message())));
    out.held.map = std::move(map).value();
    counter = unwrapped->event_counter;
    // Cannot wrap: unwrap_part has already refused the highest number. Without a last_seq, folding
    // starts at 0 and the log is applied again over the restored map.
    start_seq = part.last_seq ? *part.last_seq + 1 : 0;
  }
  // At start_seq 0 this wraps to kNoSeq, the mark for nothing folded.
  uint64_t folded_through = start_seq - 1;
  uint64_t last_processed = start_seq - 1;
  bool halted = false;
  auto next = scan->visit([&](const IndexEntry& e, ByteSpan payload) -> Status<HulvoError> {
    if (halted || e.seq < start_seq) return {};
    if (fold_halts_at(e.seq)) {
      halted = true;
      return {};
    }
    const Status<HulvoError> folded = apply(out.held.map, e, payload);
    // The counter rises even for an event that failed to fold, as long as its header can be read
    // and names this origin.
    if (auto c = counter_after(payload, origin)) counter = std::max(counter, *c);
    folded_through = folded_through_after(folded_through, start_seq, e.seq, folded.ok());
    last_processed = e.seq;
    if (!folded.ok()) log_fold_error(e.seq, folded.error());
    return {};
  });
  if (!next.ok()) return err(hulvo_error(std::move(next).error()));
  // The open waits for the fold to pass the last entry it found.
  if (*next > 0 && *next - 1 >= start_seq && (last_processed == kNoSeq || last_processed < *next - 1)) {
    return err(TalvorError::fold_stopped_before(
        *next - 1, last_processed == kNoSeq ? std::nullopt : std::optional<uint64_t>(last_processed)));
  }
  out.held.event_counter = counter;
  if (folded_through != kNoSeq) out.held.last_seq = folded_through;
  out.log = std::make_shared<SegmentScan>(std::move(scan).value());
  return out;
}

}  // namespace

Result<LogFolded<TasksModel>, TalvorError> fold_tasks_log(const Hulvo& store, uint64_t origin, bool adopt) {
  return fold_log<TasksModel>(store, origin, adopt, [](TasksState& s, const IndexEntry& e, ByteSpan payload) {
    return TasksModel::fold(payload, e.seq, s);
  });
}

Result<MemoriesLogFolded, TalvorError> fold_memories_log(const Hulvo& store, uint64_t origin, bool adopt) {
  auto contents = std::make_shared<LoggedContents>();
  ContentPlaces& places = contents->places;
  auto folded = fold_log<MemoriesModel>(
      store, origin, adopt, [&places](MemoriesState& s, const IndexEntry& e, ByteSpan payload) {
        return memories_fold_in_place(payload, e.seq, e.is_inline() ? kNotInDataFile : e.offset, s, places);
      });
  if (!folded.ok()) return err(std::move(folded).error());
  // Taken before folded is moved away on the next line, so the places and the scan they refer to
  // stay together.
  contents->log = folded->log;
  MemoriesLogFolded out{std::move(folded).value(), std::move(contents)};
  return out;
}

}  // namespace zev

#pragma GCC diagnostic pop

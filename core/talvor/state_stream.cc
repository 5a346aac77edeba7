#include "core/talvor/state_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/hulvo/manager.h"
#include "core/talvor/adapter.h"
#include "core/talvor/state_codec.h"
#include "platform/compact_codec.h"

namespace zev {

Status<CodecError> check_tasks_entry(CompactReader& r) {
  ZEV_TRY(r.read_u64("key"));
  ZEV_TRY(r.read_u64("id"));
  ZEV_TRY(r.read_str_view("title"));
  ZEV_TRY_ASSIGN(uint32_t status, r.read_variant("status"));
  if (status > 1) return err(CompactReader::error(CodecErrorKind::Deserialize, "status"));
  ZEV_TRY(r.read_u64("created_ns"));
  ZEV_TRY(r.read_u64("updated_ns"));
  return {};
}

Status<CodecError> check_memories_entry(CompactReader& r) {
  ZEV_TRY(r.read_u64("key"));
  ZEV_TRY(r.read_u64("id"));
  ZEV_TRY(r.read_str_view("content"));
  ZEV_TRY_ASSIGN(size_t tags, r.read_length("tags"));
  for (size_t t = 0; t < tags; ++t) ZEV_TRY(r.read_str_view("tags"));
  ZEV_TRY(r.read_str_view("source"));
  ZEV_TRY(r.read_u64("created_ns"));
  ZEV_TRY(r.read_u64("updated_ns"));
  ZEV_TRY(r.read_bool("pinned"));
  return {};
}

namespace {

// The state bytes seen through one buffer: the bytes read and not yet
// consumed, from the state's offset pos() on.
class StateWindow {
 public:
  StateWindow(uint64_t size, const StateSource& source, const StatePieceSink* sink, size_t piece)
      : size_(size), source_(source), sink_(sink) {
    buf_.resize(std::max<size_t>(piece, 1));
  }

  uint64_t pos() const { return read_ - (to_ - from_); }
  // The unconsumed bytes, clipped at `end` (an offset in the state).
  ByteSpan window(uint64_t end) const {
    const uint64_t n = std::min<uint64_t>(to_ - from_, end - std::min(end, pos()));
    return ByteSpan(buf_.data() + from_, static_cast<size_t>(n));
  }
  void consume(size_t n) { from_ += n; }
  // Whether every byte up to `end` is already in the buffer.
  bool holds(uint64_t end) const { return read_ >= end; }

  // Reads the next piece behind the unconsumed bytes, growing the buffer
  // only when they fill it.
  Status<HulvoError> more() {
    if (from_ > 0) {
      std::memmove(buf_.data(), buf_.data() + from_, to_ - from_);
      to_ -= from_;
      from_ = 0;
    }
    if (to_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - to_, size_ - read_));
    size_t given = 0;
    ZEV_TRY(source_(read_, MutableByteSpan(buf_.data() + to_, want), given));
    // The bytes were sized before the read: a source ending early is a
    // state cut short.
    if (given != want) return err(HulvoError::decode(CompactReader::error(CodecErrorKind::EndOfBuffer, {}).message()));
    if (sink_ != nullptr) {
      SysStatus taken = (*sink_)(ByteSpan(buf_.data() + to_, given));
      if (!taken.ok()) return err(HulvoError::io(taken.error().message()));
    }
    to_ += given;
    read_ += given;
    return {};
  }

  // Reads what is left without looking at it, for the sink.
  Status<HulvoError> drain() {
    while (read_ < size_) {
      from_ = to_;
      ZEV_TRY(more());
    }
    return {};
  }

 private:
  uint64_t size_;
  const StateSource& source_;
  const StatePieceSink* sink_;
  Bytes buf_;
  size_t from_ = 0;
  size_t to_ = 0;
  uint64_t read_ = 0;
};

// Runs `read` over the window up to `end`; where it stops for want of bytes
// that are still to come, reads more and runs it again. A refusal is a Decode
// error prefixed with `context`.
template <class Read>
Status<HulvoError> take(StateWindow& w, uint64_t end, const std::string& context, Read&& read) {
  for (;;) {
    CompactReader r(w.window(end));
    Status<CodecError> st = read(r);
    if (st.ok()) {
      w.consume(r.position());
      return {};
    }
    if (st.error().kind != CodecErrorKind::EndOfBuffer || w.holds(end)) {
      return err(HulvoError::decode(context + st.error().message()));
    }
    ZEV_TRY(w.more());
  }
}

}  // namespace

Status<HulvoError> check_streamed_part(std::string_view model, uint64_t size, std::optional<uint64_t> last_seq,
                                       const StateSource& source, const StatePieceSink* sink, size_t piece) {
  if (last_seq == std::numeric_limits<uint64_t>::max()) {
    return err(HulvoError::decode("snapshot last_seq at u64::MAX; cannot resume"));
  }
  StateWindow w(size, source, sink, piece);
  const std::string unwrap = std::string(model) + " snapshot unwrap: ";
  uint64_t body = 0;
  ZEV_TRY(take(w, size, unwrap, [](CompactReader& r) -> Status<CodecError> {
    ZEV_TRY(r.read_u64("event_counter"));
    return {};
  }));
  ZEV_TRY(take(w, size, unwrap, [&](CompactReader& r) -> Status<CodecError> {
    ZEV_TRY_ASSIGN(body, r.read_length("map"));
    return {};
  }));
  if (body > size - w.pos()) {
    return err(HulvoError::decode(unwrap + CompactReader::error(CodecErrorKind::EndOfBuffer, "map").message()));
  }
  const uint64_t end = w.pos() + body;
  const std::string state = std::string(model) + " snapshot state: ";
  size_t count = 0;
  ZEV_TRY(take(w, end, state, [&](CompactReader& r) -> Status<CodecError> {
    ZEV_TRY_ASSIGN(count, r.read_length("count"));
    return {};
  }));
  auto entry = model == "tasks" ? &check_tasks_entry : &check_memories_entry;
  for (size_t i = 0; i < count; ++i) ZEV_TRY(take(w, end, state, entry));
  if (sink != nullptr) ZEV_TRY(w.drain());
  return {};
}

Status<TalvorError> publish_checkpoint_streamed(const Hulvo& store, std::string_view channel, uint64_t origin,
                                                uint64_t state_size, const DurableFill& write_state) {
  auto path = checkpoint_path(store, channel);
  if (!path.ok()) return err(TalvorError::hulvo(std::move(path).error()));
  const Bytes head = checkpoint_head(origin, static_cast<size_t>(state_size));
  if (head.size() + state_size + 1 > kCheckpointMaxBytes) {
    return err(TalvorError::hulvo(HulvoError::encode("Talvor checkpoint exceeds size ceiling")));
  }
  const DurableFill fill = [&](FileOps& ops, int fd) -> SysStatus {
    ZEV_TRY(write_all(ops, fd, head));
    ZEV_TRY(write_state(ops, fd));
    const uint8_t tail = kCheckpointTail;
    return write_all(ops, fd, ByteSpan(&tail, 1));
  };
  FileOps* own = store.state()->ops;
  DurableWriteOutcome out = durable_write_file(*path, fill, DurableWriteOptions{}, own != nullptr ? *own : default_file_ops());
  if (out.published()) return {};
  if (out.landed()) {
    return err(TalvorError::hulvo(HulvoError::encode(
        "Talvor checkpoint publish durability uncertain: the rename landed but the durability step failed; the "
        "published checkpoint's durability is unproven \u2014 close and reopen before use")));
  }
  return err(TalvorError::hulvo(HulvoError::io(out.error ? out.error->message() : "checkpoint write failed")));
}

}  // namespace zev

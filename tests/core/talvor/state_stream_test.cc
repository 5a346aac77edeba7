#include "core/talvor/state_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/talvor/memories.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/tasks.h"

namespace zev {
namespace state_stream_test {
namespace {

StateSource over(const Bytes& bytes) {
  return [&bytes](uint64_t at, MutableByteSpan out, size_t& given) -> Status<HulvoError> {
    const size_t start = static_cast<size_t>(std::min<uint64_t>(at, bytes.size()));
    given = std::min(out.size(), bytes.size() - start);
    if (given > 0) std::memcpy(out.data(), bytes.data() + start, given);
    return {};
  };
}

// The whole-part check's answer: empty when it passes, else its text.
std::string whole(const std::string& model, const ModelSnapshot& part) {
  Status<HulvoError> st = model == "tasks" ? validate_tasks_part(part) : validate_memories_part(part);
  return st.ok() ? std::string() : st.error().message();
}

// The streamed check's answer through `piece`-byte reads; with the sink, the
// bytes it was handed must be the state's own.
std::string streamed(const std::string& model, const ModelSnapshot& part, size_t piece) {
  Bytes seen;
  const StatePieceSink sink = [&](ByteSpan b) -> SysStatus {
    seen.insert(seen.end(), b.begin(), b.end());
    return {};
  };
  Status<HulvoError> checked = check_streamed_part(model, part.state.size(), part.last_seq, over(part.state), nullptr, piece);
  Status<HulvoError> copied = check_streamed_part(model, part.state.size(), part.last_seq, over(part.state), &sink, piece);
  const std::string a = checked.ok() ? std::string() : checked.error().message();
  const std::string b = copied.ok() ? std::string() : copied.error().message();
  EXPECT_EQ(a, b);
  if (copied.ok()) { EXPECT_EQ(seen, part.state); }
  return a;
}

struct Model {
  std::string name;
  Bytes state;
};

std::vector<Model> models() {
  TasksState tasks;
  tasks[1] = Task{1, "one", TaskStatus::Pending, 10, 11};
  tasks[300] = Task{300, std::string(40, 't'), TaskStatus::Completed, 1u << 20, 1ull << 40};
  tasks[7] = Task{7, "", TaskStatus::Pending, 0, 0};
  MemoriesState memories;
  memories[2] = std::make_shared<Memory>(Memory{2, std::string(50, 'c'), {"a", "", "a"}, "src", 5, 6, true});
  memories[9] = std::make_shared<Memory>(Memory{9, "", {}, "", 0, 0, false});
  Bytes with_tail = encode_state_bytes(3, encode_tasks_map(tasks));
  // Bytes after the map, inside the state, are carried but not read.
  with_tail.insert(with_tail.end(), {0xff, 0xff});
  Bytes map_with_tail = encode_memories_map(memories);
  map_with_tail.insert(map_with_tail.end(), {0x07, 0xff});
  return {
      {"tasks", encode_state_bytes(3, encode_tasks_map(tasks))},
      {"memories", encode_state_bytes(1ull << 35, encode_memories_map(memories))},
      {"tasks", with_tail},
      {"memories", encode_state_bytes(4, map_with_tail)},
      {"tasks", encode_state_bytes(0, encode_tasks_map({}))},
  };
}

// Every truncation and many single-byte damages of real states are answered
// as the whole-part check answers them, whatever the piece size: entries cut
// by a piece's end are read again with more bytes, never refused early.
TEST(StreamedPartCheck, AnswersAsTheWholePartCheck) {
  size_t refused = 0;
  for (const Model& m : models()) {
    SCOPED_TRACE(m.name);
    std::vector<ModelSnapshot> parts;
    parts.push_back({m.state, 5});
    for (size_t n = 0; n < m.state.size(); ++n) parts.push_back({Bytes(m.state.begin(), m.state.begin() + n), 5});
    for (size_t i = 0; i < m.state.size(); ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x02}, uint8_t{0x80}, uint8_t{0xff}}) {
        Bytes damaged = m.state;
        damaged[i] = v;
        parts.push_back({damaged, std::nullopt});
      }
    }
    for (const ModelSnapshot& p : parts) {
      const std::string expected = whole(m.name, p);
      if (!expected.empty()) ++refused;
      for (size_t piece : {1, 2, 5, 16, 1 << 20}) {
        ASSERT_EQ(streamed(m.name, p, piece), expected) << "piece " << piece << ", " << p.state.size() << " bytes";
      }
    }
  }
  // The damages did reach the refusals.
  EXPECT_GT(refused, 100u);
  ModelSnapshot sentinel{models()[0].state, std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(streamed("tasks", sentinel, 4), "decode failed: snapshot last_seq at u64::MAX; cannot resume");
  EXPECT_EQ(streamed("tasks", sentinel, 4), whole("tasks", sentinel));
}

TEST(StreamedPartCheck, SourceAndSinkFailuresStopTheCheck) {
  const Bytes state = models()[1].state;
  size_t reads = 0;
  const StateSource failing = [&](uint64_t at, MutableByteSpan out, size_t& given) -> Status<HulvoError> {
    if (++reads == 3) return err(HulvoError::io("pread: Input/output error"));
    return over(state)(at, out, given);
  };
  Status<HulvoError> st = check_streamed_part("memories", state.size(), 1, failing, nullptr, 8);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), HulvoError::io("pread: Input/output error").message());
  EXPECT_EQ(reads, 3u);

  size_t pieces = 0;
  const StatePieceSink full = [&](ByteSpan) -> SysStatus {
    if (++pieces == 2) return err(SysError{"write", {}, ENOSPC});
    return {};
  };
  st = check_streamed_part("memories", state.size(), 1, over(state), &full, 8);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), HulvoError::io(SysError{"write", {}, ENOSPC}.message()).message());
  EXPECT_EQ(pieces, 2u);

  // A source ending before the size it was given is a state cut short.
  Bytes shorter(state.begin(), state.end() - 3);
  st = check_streamed_part("memories", state.size(), 1, over(shorter), nullptr, 8);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "decode failed: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace state_stream_test
}  // namespace zev

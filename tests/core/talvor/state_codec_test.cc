/*
 * Pins the bytes of a model's state and of the checkpoint that stores it. State bytes are an event
 * counter, a length and the encoded map; a checkpoint wraps them with an origin and an optional
 * last_seq. Validation unwraps the frame first and decodes the map next, and the error text names
 * the stage that failed.
 */
#include "core/talvor/state_codec.h"

#include <gtest/gtest.h>

#include "core/talvor/memories.h"
#include "core/talvor/tasks.h"
#include "platform/hex.h"

namespace zev {
namespace {

TEST(TalvorState, StateBytesExamples) {
  EXPECT_EQ(hex_encode(encode_state_bytes(0, encode_tasks_map({}))), "000100");
  TasksState one{{1, Task{1, "a", TaskStatus::Completed, 2, 3}}};
  // Counter 5, length 8, then the map: one entry, key 1, id 1, title length 1, "a" (61), status 1,
  // created 2, updated 3.
  EXPECT_EQ(hex_encode(encode_state_bytes(5, encode_tasks_map(one))), "05080101010161010203");
}

TEST(TalvorState, UnwrapAndValidate) {
  TasksState one{{1, Task{1, "a", TaskStatus::Completed, 2, 3}}};
  const Bytes good = encode_state_bytes(5, encode_tasks_map(one));
  Bytes bad_status = good;
  // Byte 7 is the status: counter and length take bytes 0 and 1, and the map's count, key, id,
  // title length and title take 2 to 6.
  bad_status[7] = 2;
  struct Case {
    const char* name;
    ModelSnapshot part;
    bool memories;
    std::string text;  // empty: accepted
  };
  // Folding resumes at last_seq + 1, which UINT64_MAX does not have. In the last case the status 1
  // is read as a count of one tag and the 2 after it as that tag's length, but only one byte is
  // left.
  const Case cases[] = {
      {"good", {good, 41}, false, ""},
      {"last_seq at the sentinel", {good, UINT64_MAX}, false,
       "decode failed: snapshot last_seq at u64::MAX; cannot resume"},
      {"empty state", {{}, std::nullopt}, false, "decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
      {"body length beyond the input", {*hex_decode("0509"), std::nullopt}, true,
       "decode failed: memories snapshot unwrap: Hit the end of buffer, expected more data"},
      {"status 2", {bad_status, std::nullopt}, false, "decode failed: tasks snapshot state: Serde Deserialization Error"},
      {"tasks bytes read as memories", {good, std::nullopt}, true,
       "decode failed: memories snapshot state: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.memories ? validate_memories_part(c.part) : validate_tasks_part(c.part);
    if (c.text.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.text);
    }
  }
  const ModelSnapshot part{good, std::nullopt};
  auto u = unwrap_tasks_part(part);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->event_counter, 5u);
  // The body comes without the counter and length in front of it.
  EXPECT_EQ(hex_encode(u->map_body), "0101010161010203");
}

TEST(TalvorCheckpoint, RoundTripAndEveryTruncation) {
  const Bytes state = encode_state_bytes(3, encode_tasks_map({{1, Task{1, "t", TaskStatus::Pending, 1, 1}}}));
  const Bytes file = encode_checkpoint(300, state);
  EXPECT_EQ(file[0], 1);
  // The last byte marks an absent last_seq.
  EXPECT_EQ(file.back(), 0);
  auto c = decode_checkpoint(file);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->origin, 300u);
  EXPECT_EQ(c->state, state);
  EXPECT_FALSE(c->last_seq);
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    auto t = decode_checkpoint(ByteSpan(file).first(n));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "decode failed: Talvor checkpoint: Hit the end of buffer, expected more data");
  }
  // A present last_seq is accepted; trailing bytes are ignored; a bad
  // option byte is refused.
  Bytes with_seq(file.begin(), file.end() - 1);
  with_seq.push_back(1);
  with_seq.push_back(7);
  with_seq.push_back(0xee);
  EXPECT_EQ(decode_checkpoint(with_seq)->last_seq, 7u);
  Bytes bad_option(file.begin(), file.end() - 1);
  bad_option.push_back(2);
  EXPECT_EQ(decode_checkpoint(bad_option).error().message(),
            "decode failed: Talvor checkpoint: Found an Option discriminant that wasn't 0 or 1");
  // Every flipped byte decodes or is refused with a text, never a crash.
  for (size_t i = 0; i < file.size(); ++i) {
    Bytes f = file;
    f[i] ^= 0x80;
    auto r = decode_checkpoint(f);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("decode failed: Talvor checkpoint: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace zev

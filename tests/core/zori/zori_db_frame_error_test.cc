/*
 * Checks that each error factory used here sets its kind and works its arguments into the message
 * text.
 */
#include "core/zori/zori_db_frame_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(ZoriDbFrameError, Texts) {
  using K = ZoriDbFrameError::Kind;
  // Call and node ids print as unpadded lower-case hex, so 0xAB gives 0xab and 0 gives 0x0, while
  // sizes print in decimal. wrong_responder takes the call id, the actual sender and then the
  // expected node.
  const struct {
    ZoriDbFrameError error;
    K kind;
    const char* text;
  } cases[] = {
      {ZoriDbFrameError::decode("short header"), K::Decode,
       "meshdb frame decode failed: short header"},
      {ZoriDbFrameError::too_large(1048577), K::TooLarge,
       "meshdb inbound frame too large: 1048577 > 1048576 bytes"},
      {ZoriDbFrameError::no_server(), K::NoServer, "no ZoriDbServer installed on this node"},
      {ZoriDbFrameError::no_caller(0xAB), K::NoCaller, "no in-flight caller for call_id=0xab"},
      {ZoriDbFrameError::wrong_responder(0x10, 0xFFFFFFFFFFFFFFFF, 0), K::WrongResponder,
       "meshdb response for call_id=0x10 arrived from node 0xffffffffffffffff; expected 0x0"},
      {ZoriDbFrameError::caller_full(7), K::CallerFull, "caller mpsc full for call_id=0x7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace zev

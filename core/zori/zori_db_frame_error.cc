/*
 * Builds one error value per reason for refusing a frame and renders its text. The factories share
 * three integer fields and zero those a kind does not use, so equal refusals compare equal.
 * message() reads the fields back by kind, so both must agree on their order.
 */
#include "core/zori/zori_db_frame_error.h"

#include <utility>

#include "platform/hex_id.h"

namespace zev {

ZoriDbFrameError ZoriDbFrameError::decode(std::string detail) {
  return ZoriDbFrameError(Kind::Decode, std::move(detail), 0, 0, 0);
}
ZoriDbFrameError ZoriDbFrameError::too_large(uint64_t size) {
  return ZoriDbFrameError(Kind::TooLarge, {}, size, 0, 0);
}
ZoriDbFrameError ZoriDbFrameError::no_server() { return ZoriDbFrameError(Kind::NoServer, {}, 0, 0, 0); }
ZoriDbFrameError ZoriDbFrameError::no_caller(uint64_t call_id) {
  return ZoriDbFrameError(Kind::NoCaller, {}, call_id, 0, 0);
}
ZoriDbFrameError ZoriDbFrameError::wrong_responder(uint64_t call_id, uint64_t from_node,
                                                   uint64_t expected) {
  return ZoriDbFrameError(Kind::WrongResponder, {}, call_id, from_node, expected);
}
ZoriDbFrameError ZoriDbFrameError::caller_full(uint64_t call_id) {
  return ZoriDbFrameError(Kind::CallerFull, {}, call_id, 0, 0);
}

std::string ZoriDbFrameError::message() const {
  switch (kind_) {
    case Kind::Decode: return "meshdb frame decode failed: " + detail_;
    case Kind::TooLarge:
      // Here a_ is a size, printed in decimal: 2097152 gives "too large: 2097152 > 1048576 bytes".
      return "meshdb inbound frame too large: " + std::to_string(a_) + " > " +
             std::to_string(kMaxFrameBytes) + " bytes";
    case Kind::NoServer: return "no ZoriDbServer installed on this node";
    case Kind::NoCaller: return "no in-flight caller for call_id=" + hex_u64(a_);
    case Kind::WrongResponder:
      return "meshdb response for call_id=" + hex_u64(a_) + " arrived from node " + hex_u64(b_) +
             "; expected " + hex_u64(c_);
    case Kind::CallerFull: return "caller mpsc full for call_id=" + hex_u64(a_);
  }
  // Each named kind returns inside the switch, so only a value outside the enum gets here.
  return "meshdb frame error";
}

}  // namespace zev

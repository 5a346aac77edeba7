/*
 * Turns a message body into a length-prefixed, encrypted and tagged frame on a stream, and back.
 * Writing encrypts first and tags the ciphertext; reading checks the length, then the tag, and
 * decrypts only when both pass. Both ends must use the same session, direction and counter, or the
 * tag will not match.
 */
#include "core/control/control_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/le_codec.h"

namespace zev {

std::string ControlIoError::message() const {
  switch (kind) {
    case Kind::InvalidData: return "control message";
    case Kind::UnexpectedEof: return "early eof";
    case Kind::PermissionDenied: return "control auth";
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::TimedOut: return "timed out";
    case Kind::Io: return sys_text;
  }
  return sys_text;
}

Result<uint32_t, ControlIoError> control_frame_length(const uint8_t header[4]) {
  uint32_t len = be::load32(header);
  // 32 is a frame with an empty body. The lower bound keeps the reader's `len - 32` from wrapping,
  // the upper one limits what a peer's header can make it allocate.
  if (len < kControlFrameMin || len > kControlFrameMax) {
    return err(ControlIoError{ControlIoError::Kind::InvalidData, {}});
  }
  return len;
}

Status<ControlIoError> control_write_frame(ControlStream& stream, const ControlSession& session,
                                           ControlDirection direction, uint64_t counter,
                                           ByteSpan body) {
  // Keeps size plus 32 within the header's 32 bits; staying within kControlBodyMax is up to the
  // caller, as the reader refuses longer frames.
  if (body.size() > std::numeric_limits<uint32_t>::max() - 32u) {
    return err(ControlIoError{ControlIoError::Kind::InvalidData, {}});
  }
  // One write: a frame in three segments costs the reader two more wake-ups.
  SecretBuffer frame(4 + body.size() + 32);
  MutableByteSpan out = frame.mutable_span();
  // The header does not count itself: a 10-byte body stores 42 and sends 46 bytes.
  be::store32(out.data(), static_cast<uint32_t>(body.size() + 32));
  MutableByteSpan cipher = out.subspan(4, body.size());
  std::copy(body.begin(), body.end(), cipher.begin());
  control_keystream_xor(session, direction, counter, cipher);
  auto tag = control_tag(session, direction, counter, cipher);
  std::copy(tag.begin(), tag.end(), out.begin() + 4 + body.size());
  return stream.write_all(frame.span());
}

Result<SecretBuffer, ControlIoError> control_read_frame(ControlStream& stream,
                                                        const ControlSession& session,
                                                        ControlDirection direction,
                                                        uint64_t counter) {
  uint8_t header[4];
  ZEV_TRY(stream.read_exact(MutableByteSpan(header, 4)));
  ZEV_TRY_ASSIGN(uint32_t len, control_frame_length(header));
  SecretBuffer frame(len);
  ZEV_TRY(stream.read_exact(frame.mutable_span()));
  const size_t body_len = len - 32;
  auto want = control_tag(session, direction, counter, frame.span().first(body_len));
  if (!bytes_equal_ct(want, frame.span().last(32))) {
    return err(ControlIoError{ControlIoError::Kind::InvalidData, {}});
  }
  // Copies the ciphertext without its tag, so the caller gets exactly the body.
  SecretBuffer body = SecretBuffer::copy_of(frame.span().first(body_len));
  control_keystream_xor(session, direction, counter, body.mutable_span());
  return body;
}

}  // namespace zev

// One encrypted, authenticated message of the control channel.
#pragma once

#include <cstdint>
#include <string>

#include "core/control/control_crypto.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// Frame layout:
//   0      4      L, u32 big-endian: bytes that follow (ciphertext + 32)
//   4      L-32   body XOR keystream(direction, counter)
//   4+L-32 32     tag = keyed(mac_key; direction || counter || ciphertext)
inline constexpr uint32_t kControlFrameMin = 32;
inline constexpr uint32_t kControlFrameMax = 16384;
inline constexpr size_t kControlBodyMax = kControlFrameMax - 32;

struct ControlIoError {
  enum class Kind {
    InvalidData,       // "control message": bad length or tag
    UnexpectedEof,     // "early eof"
    PermissionDenied,  // "control auth": a proof did not match
    WriteZero,         // a write made no progress
    TimedOut,
    Io,                // the system error in `sys_text`
  };
  Kind kind = Kind::Io;
  std::string sys_text;

  std::string message() const;
  bool operator==(const ControlIoError&) const = default;
};

// Blocking exact reads and complete writes; the client's socket and the
// tests' fakes implement it.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  virtual Status<ControlIoError> read_exact(MutableByteSpan out) = 0;
  virtual Status<ControlIoError> write_all(ByteSpan data) = 0;
};

// The frame length check, before anything else of the frame is read.
Result<uint32_t, ControlIoError> control_frame_length(const uint8_t header[4]);

// Encrypts and authenticates `body` and writes the whole frame at once.
Status<ControlIoError> control_write_frame(ControlStream& stream, const ControlSession& session,
                                           ControlDirection direction, uint64_t counter,
                                           ByteSpan body);

// Reads, checks the tag in constant time and decrypts one frame.
Result<SecretBuffer, ControlIoError> control_read_frame(ControlStream& stream,
                                                        const ControlSession& session,
                                                        ControlDirection direction,
                                                        uint64_t counter);

}  // namespace zev

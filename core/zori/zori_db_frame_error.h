// Why the node's mesh-database server refused one inbound frame. The frame
// arm of its subprotocol logs the text and takes the next frame.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zev {

class ZoriDbFrameError {
 public:
  enum class Kind : uint8_t {
    Decode,         // the frame does not decode
    TooLarge,       // the frame is over kMaxFrameBytes
    NoServer,       // no server is installed on the node
    NoCaller,       // a response whose call id nobody waits for
    WrongResponder, // a response from another node than the one called
    CallerFull,     // the caller's queue is full
  };

  static constexpr uint64_t kMaxFrameBytes = 1048576;

  static ZoriDbFrameError decode(std::string detail);
  static ZoriDbFrameError too_large(uint64_t size);
  static ZoriDbFrameError no_server();
  static ZoriDbFrameError no_caller(uint64_t call_id);
  static ZoriDbFrameError wrong_responder(uint64_t call_id, uint64_t from_node, uint64_t expected);
  static ZoriDbFrameError caller_full(uint64_t call_id);

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const ZoriDbFrameError&) const = default;

 private:
  ZoriDbFrameError(Kind kind, std::string detail, uint64_t a, uint64_t b, uint64_t c)
      : kind_(kind), detail_(std::move(detail)), a_(a), b_(b), c_(c) {}

  Kind kind_;
  std::string detail_;
  // By kind: the frame size, or the call id with the sending and expected
  // nodes.
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  uint64_t c_ = 0;
};

}  // namespace zev

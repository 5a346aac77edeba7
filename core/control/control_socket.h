// A blocking loopback TCP stream for the control channel whose every wait ends
// at one deadline, shared by the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/control/control_frame.h"

namespace zev {

class ControlSocket : public ControlStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit ControlSocket(Deadline deadline) : deadline_(deadline) {}
  // Takes an accepted descriptor over.
  ControlSocket(int fd, Deadline deadline);
  ~ControlSocket() override;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // 127.0.0.1 at `port`; a deadline that passes gives TimedOut.
  Status<ControlIoError> connect_loopback(uint16_t port);
  Status<ControlIoError> read_exact(MutableByteSpan out) override;
  Status<ControlIoError> write_all(ByteSpan data) override;
  // Every later wait ends at `deadline` instead.
  void set_deadline(Deadline deadline) { deadline_ = deadline; }

 private:
  Status<ControlIoError> wait(short events);
  static Status<ControlIoError> io_error();

  Deadline deadline_;
  int fd_ = -1;
};

}  // namespace zev

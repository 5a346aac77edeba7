// The life of `mcp serve` once its shim is built: host lines in, read in
// turn; replies out, those that wait on the mesh answered side by side; and
// a look at the pin file every second so the host hears when the approved
// tools changed.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapters/mcp/line_io.h"
#include "adapters/mcp/shim.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev::mcp {

inline constexpr Duration kPinRefreshPeriod = std::chrono::seconds(1);
// Tool calls and listings answered at once; the next such line waits for a
// free place, so a host cannot make us hold more.
inline constexpr size_t kRequestsInFlight = 64;

// What the reader hands the loop: a line, the end of input, or the error
// that ended reading.
using ReadOutcome = Result<std::optional<InputLine>, StreamError>;

// The host's input. A pipe or a socket is watched on the runtime and read
// there, as far as it holds whole lines: no other thread takes part in a
// request. Anything else (a terminal, a regular file) is read on a thread
// of its own, where a read may block, and queued; that thread stops after
// the end of input, an error, or once the input is gone.
class HostInput {
 public:
  explicit HostInput(int fd, size_t max_line = kMaxLineBytes);
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // The next line, nothing at the end of input, or the error that ended
  // reading. One caller at a time; a cancelled call loses nothing.
  asio::awaitable<ReadOutcome> next();
  // What ends reading from any thread: the pending next(), or the next one,
  // gives the end of input. It does nothing once this input is gone.
  std::function<void()> interrupter() const;
  // Whether the input is read on the runtime (known from the first next()).
  bool watched() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct ServeLoopOptions {
  int out_fd = 1;
  Duration refresh_period = kPinRefreshPeriod;
  size_t max_line = kMaxLineBytes;  // as the reader was given
};

// Serves until the end of input (success, once every answer is written)
// or a read or write error (that error). Interrupts are the caller's: it
// races this loop against them; answers still running keep `shim` alive.
asio::awaitable<Status<StreamError>> run_serve_loop(std::shared_ptr<Shim> shim, HostInput& input, Clock& clock,
                                                    ServeLoopOptions options = {});

// The notification the host gets when the approved pins changed.
std::string tools_changed_line();

}  // namespace zev::mcp

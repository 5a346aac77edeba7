// The node side of the control channel: a loopback listener that serves at
// most 8 connections at once, each for at most 30 seconds, one request each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/control/control_crypto.h"
#include "core/control/control_frame.h"
#include "platform/result.h"

namespace zev {

inline constexpr int kControlPermits = 8;
inline constexpr std::chrono::seconds kControlConnectionLimit{30};
inline constexpr std::chrono::milliseconds kControlAcceptPause{50};

// Answers one request: the operation name (empty when the request is not an
// object with a string `op`) and the request's JSON text (`null` when the
// body was not JSON); returns the reply as compact JSON and, optionally, work
// to run once the reply is written (or failed to be written). The handler
// is copied into each connection and must own what it uses: a connection may
// outlive the listener by up to its time limit.
struct ControlAnswer {
  std::string reply;
  std::function<void()> after_reply;
};
using ControlHandler = std::function<ControlAnswer(const std::string& op, const std::string& request)>;

// One connection, node side: challenge, proofs, one request, one reply.
Status<ControlIoError> handle_control_connection(ControlStream& stream, const ControlSecret& secret,
                                                 const ControlHandler& handler);

struct ControlListenerOptions {
  int permits = kControlPermits;
  std::chrono::milliseconds connection_limit = kControlConnectionLimit;
};

// Binds 127.0.0.1 on a free port and accepts on a thread of its own; each
// connection runs on a thread of its own, taken from up to `permits` threads
// kept for a while between connections. Stopping (or destroying) closes the
// listening socket; connections already accepted run to their end.
class ControlListener {
 public:
  static Result<std::unique_ptr<ControlListener>, std::string> start(
      ControlSecret secret, ControlHandler handler, ControlListenerOptions options = {});
  ~ControlListener();

  uint16_t port() const { return port_; }
  void stop();

 private:
  ControlListener() = default;
  void accept_loop();

  // What the connection threads share with the accept loop; they may
  // outlive the listener by up to a connection's time limit.
  struct Shared {
    std::mutex mu;
    std::condition_variable work;
    int in_use = 0;   // connections accepted and not yet ended
    int waiting = 0;  // threads waiting for a connection
    bool stopping = false;
    std::deque<std::pair<int, std::chrono::steady_clock::time_point>> queue;
    ControlSecret secret;
    ControlHandler handler;
  };
  static void serve_connections(std::shared_ptr<Shared> shared);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  ControlListenerOptions options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zev

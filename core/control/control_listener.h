// The node side of the control channel: a loopback listener that answers one
// request per connection. Until a client has proved it knows the secret its
// connection is one of at most 64 pending handshakes, each closed after
// 2 seconds; a proved client takes one of 8 permits for at most 30 seconds.
// Its stop ends every connection and joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/control/control_crypto.h"
#include "core/control/control_frame.h"
#include "platform/abandon_signal.h"
#include "platform/result.h"

namespace zev {

inline constexpr int kControlPermits = 8;
inline constexpr std::chrono::seconds kControlConnectionLimit{30};
inline constexpr std::chrono::milliseconds kControlAcceptPause{50};
inline constexpr int kControlPendingHandshakes = 64;
inline constexpr std::chrono::seconds kControlHandshakeLimit{2};
// How long a stop waits for the connection threads to end once their
// sockets are shut and their operations told to give up.
inline constexpr std::chrono::milliseconds kControlStopLimit{100};

// Answers one request: the operation name (empty when the request is not an
// object with a string `op`) and the request's JSON text (`null` when the
// body was not JSON); returns the reply as compact JSON and, optionally, work
// to run once the reply is written (or failed to be written). The handler
// runs on a connection thread whose blocking waits on a runtime give up when
// the listener stops (platform/abandon_signal.h): the tasks it waits on must
// own what they use.
struct ControlAnswer {
  std::string reply;
  std::function<void()> after_reply;
};
using ControlHandler = std::function<ControlAnswer(const std::string& op, const std::string& request)>;

// The 36-byte challenge: "RMCT" then the server nonce.
using ControlChallenge = ByteArray<36>;
ControlChallenge control_challenge(const ControlNonce& server_nonce);

// Whether the client's 64-byte response (its nonce, then its proof) proves
// the secret; the comparison takes the same time wherever it differs.
bool control_response_verifies(const ControlSecret& secret, const ControlNonce& server_nonce,
                               ByteSpan response, ControlNonce& client_nonce);

// Lets the operations of a listener run until it stops, and its stop wait
// for those still running.
class ControlOperationGate {
 public:
  // False once closed: the operation must not start.
  bool enter();
  void leave();
  // Refuses every later enter().
  void close();
  // Waits until no operation runs or `deadline`; true when none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  int in_flight() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

// After a verified client proof: the server proof, one request, one reply.
// A reply larger than one frame's body is answered with
// {"error": "the control reply is N bytes; one control message holds at most 16352"}.
// The operation runs only when `gate` (when given) lets it in; otherwise the
// connection closes without a reply.
Status<ControlIoError> serve_control_request(ControlStream& stream, const ControlSecret& secret,
                                             const ControlNonce& server_nonce,
                                             const ControlNonce& client_nonce,
                                             const ControlHandler& handler,
                                             ControlOperationGate* gate = nullptr);

// One whole connection, node side, on a blocking stream: challenge, proofs,
// one request, one reply.
Status<ControlIoError> handle_control_connection(ControlStream& stream, const ControlSecret& secret,
                                                 const ControlHandler& handler);

struct ControlListenerOptions {
  int permits = kControlPermits;
  std::chrono::milliseconds connection_limit = kControlConnectionLimit;
  int pending_handshakes = kControlPendingHandshakes;
  std::chrono::milliseconds handshake_limit = kControlHandshakeLimit;
};

// What the listener's bounds turned away.
struct ControlListenerCounters {
  std::atomic<uint64_t> evicted{0};     // pending handshakes closed for a newer one
  std::atomic<uint64_t> expired{0};     // handshakes past their limit
  std::atomic<uint64_t> no_permit{0};   // proved clients closed with every permit taken
};

// Binds 127.0.0.1 on a free port, with the system's largest accept backlog.
// One thread accepts and runs every pending handshake without blocking; each
// proved connection runs on a thread of its own, taken from up to `permits`
// threads kept for a while between connections. Stopping (or destroying)
// closes the listening socket and the pending handshakes, shuts the served
// connections down, abandons the waits of the operations in flight and joins
// every thread: none runs after stop() returns. No operation starts after it.
class ControlListener {
 public:
  static Result<std::unique_ptr<ControlListener>, std::string> start(
      ControlSecret secret, ControlHandler handler, ControlListenerOptions options = {});
  ~ControlListener();

  uint16_t port() const { return port_; }
  void stop();
  // Waits for the operations still running, until `deadline`; true when
  // none runs (always after stop()).
  bool wait_for_operations(std::chrono::steady_clock::time_point deadline);
  int operations_in_flight() const;
  const ControlListenerCounters& counters() const { return shared_->counters; }

 private:
  ControlListener() = default;
  void accept_loop();

  using Deadline = std::chrono::steady_clock::time_point;
  // A connection that has its challenge and has not proved itself yet; only
  // the accept thread touches it.
  struct Handshake {
    int fd = -1;
    Deadline deadline;
    ControlNonce server_nonce{};
    ByteArray<64> response{};
    size_t received = 0;
  };
  void admit(int conn);
  enum class Step { Waiting, Closed, HandedOver };
  Step advance(Handshake& h);

  // What a proved connection hands its thread.
  struct Proved {
    int fd = -1;
    Deadline deadline;
    ControlNonce server_nonce{};
    ControlNonce client_nonce{};
  };
  // One connection thread; `done` once it will touch nothing more.
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  // What the connection threads share with the accept loop and stop().
  struct Shared {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable ended;  // a worker is done
    int in_use = 0;   // proved connections not yet ended
    int waiting = 0;  // threads waiting for a connection
    bool stopping = false;
    std::deque<Proved> queue;
    std::vector<int> serving;  // descriptors of the connections being served
    std::list<Worker> workers;
    AbandonSignal abandon;
    ControlSecret secret;
    ControlHandler handler;
    ControlOperationGate gate;
    ControlListenerCounters counters;
  };
  static void serve_connections(Shared* shared, Worker* self);
  // Starts a worker; hands the ones that ended to `finished` for joining
  // once the lock is let go.
  void start_worker_locked(std::list<Worker>& finished);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  ControlListenerOptions options_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  std::deque<Handshake> pending_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zev

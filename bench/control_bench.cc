// The control channel's cost on loopback: one authenticated status request
// against a bare TCP connect + write + read + close of the same shape. The
// difference is what the proofs, keys and frames add.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bench/bench_support.h"
#include "core/control/control_client.h"
#include "core/control/control_operations.h"
#include "core/control/node_report.h"
#include "platform/hex.h"
#include "tests/support/sample_node_report.h"

namespace zev {
namespace {

// Accepts, reads one 64-byte message, answers 64 bytes, closes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens. A client may connect as soon as the
    // constructor returns, since the backlog holds the connection until accept takes it.
    thread_ = std::thread([this] {
      char buf[64];
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down; the flag covers a connection
        // that slips in at the same moment.
        if (c < 0 || stop_) break;
        size_t got = 0;
        // TCP is a byte stream: the 64 bytes may come in several pieces, so reads go on until the
        // buffer is full or the peer ends.
        while (got < sizeof buf) {
          ssize_t n = ::read(c, buf + got, sizeof buf - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        (void)!::write(c, buf, sizeof buf);
        ::close(c);
      }
    });
  }
  // The flag is set before the shutdown, so the thread sees it when its blocked accept returns.
  // The join comes last and waits for an exchange still in progress.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_BareTcpRoundTrip(benchmark::State& state) {
  EchoServer server;
  char buf[64] = {};
  LatencySamples samples;
  for (auto _ : state) {
    // The sample spans everything from creating the socket to closing it, as each iteration makes
    // a connection of its own.
    const auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns Nagle's algorithm off, so the small write is not held back to be merged with later
    // data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!::write(fd, buf, sizeof buf);
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    samples.add(std::chrono::steady_clock::now() - start);
  }
  samples.report(state);
}

void BM_ControlStatusRoundTrip(benchmark::State& state) {
  // The process id keeps runs going on at the same time out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path() / ("zev-control-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto st = std::make_shared<ControlState>();
  st->incarnation = std::string(32, 'a');
  st->report_json = zev::testing::sample_node_report(st->incarnation, 4321).encode_json();
  auto stop = std::make_shared<StopQueue>();
  // The listener gets a clone; the original is written in hex to the control file below, so both
  // ends work with the same bytes.
  ControlSecret secret;
  secret[3] = 7;
  auto listener = ControlListener::start(secret.clone(), control_operations_handler(st, stop));
  if (!listener) {
    state.SkipWithError("listener");
    return;
  }
  // Written after the listener has started, because its port is not known earlier. The request
  // below is given only the directory, so this file is how it learns the port and the secret.
  ControlFile f;
  f.incarnation = st->incarnation;
  f.port = (*listener)->port();
  f.secret = hex_encode(secret.span());
  (void)f.write(dir);
  LatencySamples samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = control_request(dir, std::chrono::seconds(5), R"({"op":"status"})");
    // Taken before the result is checked, so the check is not part of the sample.
    samples.add(std::chrono::steady_clock::now() - start);
    if (!r) state.SkipWithError("request failed");
  }
  samples.report(state);
  std::filesystem::remove_all(dir);
}

// Five repetitions in a full run, one in a smoke run, the same for both benchmarks. It has to stay
// above the registrations: globals in one source file are initialised from top to bottom, and both
// lines read it.
const int kRepetitions = full_or_smoke(5, 1);
BENCHMARK(BM_BareTcpRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(false);
BENCHMARK(BM_ControlStatusRoundTrip)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(false);

}  // namespace
}  // namespace zev

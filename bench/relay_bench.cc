// Blind relay speed: the relay's forwarding step in process against copying
// the datagram it forwards; added latency and goodput through a `relay
// serve` process against the same endpoints talking directly (same run);
// memory per registration and per channel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/identity/entity.h"
#include "core/identity/relay_registration.h"
#include "core/relay/blind_relay_server.h"
#include "platform/socket_addr.h"
#include "wire/relay_frame.h"

namespace zev {
namespace {

using Msg = BlindRelayMessage;
constexpr size_t kDatagram = 8192;

// ---- in process ----

struct Registered {
  BlindRelayServer server{RelayConfig{}, [] {
                            ByteArray<32> s;
                            s.fill(5);
                            return s;
                          }()};
  Instant now = Instant{} + std::chrono::hours(1);
  uint64_t unix = 1'800'000'000;
  SocketAddr node = SocketAddr::v4({10, 0, 0, 1}, 4000);
  SocketAddr opener = SocketAddr::v4({10, 0, 0, 2}, 5000);

  RelayRegistrationId register_key(const EntityKeypair& kp, const SocketAddr& from) {
    auto c = server.handle_datagram(from, Msg{Msg::Hello{kp.entity_id().bytes}}.encode(), unix, now);
    auto ch = std::get<Msg::Challenge>(Msg::decode(c->datagram)->body);
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, from);
    server.handle_datagram(from, Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}}.encode(),
                           unix, now);
    return registration_id(kp.entity_id().bytes);
  }
  uint32_t open(const RelayRegistrationId& id) {
    auto r = server.handle_datagram(opener, Msg{Msg::Open{id}}.encode(), unix, now);
    return std::get<Msg::Opened>(Msg::decode(r->datagram)->body).channel;
  }
};

// Forwarding one 8 KiB Data message against the copy any forwarder makes.
void BM_RelayForwardInProcess(benchmark::State& state) {
  Registered r;
  const uint32_t channel = r.open(r.register_key(EntityKeypair::generate(), r.node));
  const Bytes frame = wrap_relay_datagram(channel, Bytes(kDatagram, 0x33));
  const bool baseline = state.range(0) == 0;
  for (auto _ : state) {
    if (baseline) {
      Bytes copy(frame.begin(), frame.end());
      benchmark::DoNotOptimize(copy.data());
    } else {
      auto out = r.server.handle_datagram(r.opener, frame, r.unix, r.now);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetLabel(baseline ? "copy only" : "handle_datagram");
}
BENCHMARK(BM_RelayForwardInProcess)->Arg(0)->Arg(1);

size_t heap_in_use() { return mallinfo2().uordblks; }

// Heap per registration and per channel, at 4096 of each.
void BM_RelayMemory(benchmark::State& state) {
  const int n = 4096;
  std::vector<EntityKeypair> keys;
  for (int i = 0; i < n; ++i) keys.push_back(EntityKeypair::generate());
  double per_registration = 0, per_channel = 0;
  for (auto _ : state) {
    Registered r;
    const size_t before = heap_in_use();
    std::vector<RelayRegistrationId> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(r.register_key(keys[i], SocketAddr::v4({10, 1, static_cast<uint8_t>(i >> 8),
                                                            static_cast<uint8_t>(i)}, 4000)));
    }
    const size_t registered = heap_in_use();
    for (int i = 0; i < n; ++i) r.open(ids[i]);
    const size_t opened = heap_in_use();
    benchmark::DoNotOptimize(ids.data());
    per_registration = static_cast<double>(registered - before - ids.capacity() * sizeof(RelayRegistrationId)) / n;
    per_channel = static_cast<double>(opened - registered) / n;
  }
  state.counters["bytes_per_registration"] = per_registration;
  state.counters["bytes_per_channel"] = per_channel;
}
BENCHMARK(BM_RelayMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- through a `relay serve` process ----

struct RelayProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  RelayProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::vector<std::string> args = {zev_edev_path(), "relay", "serve", "--bind", "127.0.0.1:0",
                                           "--output", "ndjson"};
    std::vector<char*> argv = exec_argv(args);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (colon != std::string::npos) port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~RelayProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  SocketAddr addr;
  Udp() {
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = SocketAddr::v4_loopback(ntohs(a.sin_port));
  }
  ~Udp() { ::close(fd); }
  void send(uint16_t port, ByteSpan b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ssize_t recv(Bytes& buf, int wait_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return -1;
    return ::recv(fd, buf.data(), buf.size(), 0);
  }
  std::optional<Msg> ask(uint16_t port, const Msg& m) const {
    send(port, m.encode());
    Bytes buf(65536);
    ssize_t n = recv(buf, 2000);
    if (n <= 0) return std::nullopt;
    return Msg::decode(ByteSpan(buf.data(), static_cast<size_t>(n)));
  }
};

// Two UDP endpoints joined by a relay channel: `target` registered, `opener`
// holding the channel id.
struct RelayedPair {
  RelayProcess relay;
  Udp target, opener;
  uint32_t channel = 0;
  bool ok = false;
  RelayedPair() {
    if (relay.port == 0) return;
    EntityKeypair kp = EntityKeypair::generate();
    auto c = target.ask(relay.port, Msg{Msg::Hello{kp.entity_id().bytes}});
    if (!c) return;
    auto ch = std::get<Msg::Challenge>(c->body);
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
    auto r = target.ask(relay.port, Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}});
    if (!r) return;
    auto o = opener.ask(relay.port, Msg{Msg::Open{registration_id(kp.entity_id().bytes)}});
    if (!o || !std::holds_alternative<Msg::Opened>(o->body)) return;
    channel = std::get<Msg::Opened>(o->body).channel;
    ok = true;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Round trips of a 1200-byte datagram: echoed directly, or relayed both ways.
void BM_RelayAddedLatency(benchmark::State& state) {
  RelayedPair pair;
  if (!pair.ok) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  const int rounds = 2000;
  std::vector<double> direct, relayed;
  Bytes payload(1200, 0x44), buf(65536);
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      pair.opener.send(pair.target.addr.port, payload);
      pair.target.recv(buf, 1000);
      pair.target.send(pair.opener.addr.port, payload);
      pair.opener.recv(buf, 1000);
      direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());

      const Bytes frame = wrap_relay_datagram(pair.channel, payload);
      t0 = std::chrono::steady_clock::now();
      pair.opener.send(pair.relay.port, frame);
      pair.target.recv(buf, 1000);
      pair.target.send(pair.relay.port, frame);
      pair.opener.recv(buf, 1000);
      relayed.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["direct_rtt_p50_us"] = percentile(direct, 0.5);
  state.counters["direct_rtt_p99_us"] = percentile(direct, 0.99);
  state.counters["relayed_rtt_p50_us"] = percentile(relayed, 0.5);
  state.counters["relayed_rtt_p99_us"] = percentile(relayed, 0.99);
  state.counters["added_p50_us"] = percentile(relayed, 0.5) - percentile(direct, 0.5);
  state.counters["added_p99_us"] = percentile(relayed, 0.99) - percentile(direct, 0.99);
}
BENCHMARK(BM_RelayAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Forwarding rate of the relay process: 8 KiB datagrams sent as fast as the
// socket takes them, against the same stream sent directly; what arrives is
// counted.
double blast_mbps(const Udp& from, const Udp& to, uint16_t port, const Bytes& datagram, int count) {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Bytes buf(65536);
    while (!done.load()) {
      ssize_t n = to.recv(buf, 100);
      if (n > 0) got.fetch_add(static_cast<uint64_t>(n));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) from.send(port, datagram);
  uint64_t last = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = got.load();
    if (now == last) break;
    last = now;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.005;
  done = true;
  reader.join();
  return static_cast<double>(got.load()) / secs / 1e6;
}

void BM_RelayProcessGoodputVsDirect(benchmark::State& state) {
  RelayedPair pair;
  if (!pair.ok) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  const int count = 8192;  // 64 MiB
  const Bytes payload(kDatagram, 0x5A);
  const Bytes frame = wrap_relay_datagram(pair.channel, payload);
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      direct = std::max(direct, blast_mbps(pair.opener, pair.target, pair.target.addr.port, payload, count));
      relayed = std::max(relayed, blast_mbps(pair.opener, pair.target, pair.relay.port, frame, count));
    }
  }
  state.counters["direct_MBps"] = direct;
  state.counters["relayed_MBps"] = relayed;
  state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
}
BENCHMARK(BM_RelayProcessGoodputVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev

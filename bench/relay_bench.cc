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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include "bench/bench_support.h"
#include "bench/stream_pair.h"
#include "tests/support/silent_flood.h"
#include "core/identity/entity.h"
#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_send.h"
#include "core/zori/egress/stream_tasks.h"
#include "core/zori/egress/transport.h"
#include "core/zori/peer_session.h"
#include "platform/notify.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/timeout.h"
#include "platform/udp_endpoint.h"
#include "wire/noise.h"
#include "wire/stream.h"
#include "core/identity/relay_registration.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/tunnel_frame.h"
#include "platform/socket_addr.h"
#include "wire/relay_frame.h"

namespace zev {
namespace {

using Msg = BlindRelayMessage;
// Payload size before wrapping. The in-process forwarding and the process goodput runs share it,
// so both deal with datagrams of the same length.
constexpr size_t kDatagram = 8192;

// ---- in process ----

struct Registered {
  // The second argument is a 32-byte array filled in a lambda, because a member initialiser needs
  // the finished value in one expression. It is the same in every run.
  BlindRelayServer server{RelayConfig{}, [] {
                            ByteArray<32> s;
                            s.fill(5);
                            return s;
                          }()};
  // Both times are passed to each handle_datagram call and never advance, so for the server no
  // time passes during a benchmark.
  Instant now = Instant{} + std::chrono::hours(1);
  uint64_t unix = 1'800'000'000;
  SocketAddr node = SocketAddr::v4({10, 0, 0, 1}, 4000);
  SocketAddr opener = SocketAddr::v4({10, 0, 0, 2}, 5000);

  // Runs the whole handshake in process: Hello brings a Challenge, the signature covers its cookie
  // and the sender's address, and Register must then come from that same address. The answer to
  // Register is not looked at here; a refusal would surface when the id is opened.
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
    // std::get throws if the server answered with anything but Opened, so a failed setup cannot
    // pass for channel 0.
    return std::get<Msg::Opened>(Msg::decode(r->datagram)->body).channel;
  }
};

// Forwarding one 8 KiB Data message against the copy any forwarder makes.
void BM_RelayForwardInProcess(benchmark::State& state) {
  Registered r;
  // The registration is the inner call and so is complete before the channel to it is opened.
  const uint32_t channel = r.open(r.register_key(EntityKeypair::generate(), r.node));
  // Wrapped once outside the loop. Both variants work on this same frame, so the baseline copies
  // the wrapping as well as the 8192 payload bytes.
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
  // Throughput counts the wrapped frame, a little more than the 8 KiB payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetLabel(baseline ? "copy only" : "handle_datagram");
}
BENCHMARK(BM_RelayForwardInProcess)->Arg(0)->Arg(1);

// One Register against the in-process server: 0, one that verifies (a
// registered node's refresh); 1, a made-up cookie, refused before any
// signature check; 2, a good cookie with a bad signature, refused after the
// check, as every refusal cost when the signature was always verified.
void BM_RelayRegister(benchmark::State& state) {
  Registered r;
  const EntityKeypair kp = EntityKeypair::generate();
  (void)r.register_key(kp, r.node);
  // The key is already registered when this second Hello asks for a cookie, which makes the
  // verified case a refresh and not a first registration.
  auto c = r.server.handle_datagram(r.node, Msg{Msg::Hello{kp.entity_id().bytes}}.encode(), r.unix, r.now);
  const RelayCookie cookie = std::get<Msg::Challenge>(Msg::decode(c->datagram)->body).cookie;
  // Signed for r.node, the address the loop sends from, because the signature covers the address
  // as well as the cookie.
  Msg::Register reg{kp.entity_id().bytes, cookie, sign_relay_registration(kp, cookie, r.node).signature};
  const int64_t which = state.range(0);
  // The cookie is replaced after signing, so the signature still belongs to the genuine one.
  if (which == 1) random_bytes(reg.cookie, "FATAL: bench cookie");
  // Flipping one bit spoils the signature but keeps its length and the message layout, so the
  // datagram still decodes as a Register.
  if (which == 2) reg.signature[0] ^= 1;
  const Bytes datagram = Msg{reg}.encode();
  const BlindRelayType expect = which == 0 ? BlindRelayType::Registered : BlindRelayType::Error;
  for (auto _ : state) {
    auto out = r.server.handle_datagram(r.node, datagram, r.unix, r.now);
    // The first byte of an answer is its type. Checking it each time keeps a refused Register from
    // being timed as a verified one; the two refusals share the Error type and are not told apart
    // here.
    if (!out || out->datagram[0] != static_cast<uint8_t>(expect)) {
      state.SkipWithError("unexpected answer to the Register");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  static const char* const kLabels[] = {"verified", "bad cookie", "bad signature"};
  state.SetLabel(kLabels[which]);
}
BENCHMARK(BM_RelayRegister)->Arg(0)->Arg(1)->Arg(2);

// Bytes in allocated blocks as glibc counts them. It covers more than the relay, so callers take
// differences and must account for whatever else they allocate in between.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Heap per registration and per channel, at 4096 of each.
void BM_RelayMemory(benchmark::State& state) {
  const int n = full_or_smoke(4096, 64);
  std::vector<EntityKeypair> keys;
  // Generated before the loop, so the keys are already in the first heap reading and drop out of
  // the differences.
  for (int i = 0; i < n; ++i) keys.push_back(EntityKeypair::generate());
  double per_registration = 0, per_channel = 0;
  for (auto _ : state) {
    Registered r;
    // Read after the server is constructed, so its fixed cost is not spread over the
    // registrations.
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
    // The id vector grows between the two readings, so its capacity, not just its size, is taken
    // off before dividing.
    per_registration = static_cast<double>(registered - before - ids.capacity() * sizeof(RelayRegistrationId)) / n;
    // Opening adds nothing to ids, so this difference needs no such correction.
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
  // Starts the relay with its standard output on a pipe and blocks until the first line or end of
  // file. The relay binds port 0, so that line is the only source of the real port; a port still 0
  // afterwards is how callers recognise a failed start.
  RelayProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate onto descriptor 1 is what the child writes to; the read end is closed in the
    // child because only the parent reads.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::vector<std::string> args = {zev_edev_path(), "relay", "serve", "--bind", "127.0.0.1:0",
                                           "--output", "ndjson"};
    std::vector<char*> argv = exec_argv(args);
    // On failure pid goes back to -1, which keeps the destructor from signalling or waiting.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. Were it still open, a child that exits
    // without printing would never produce end of file and the read would hang.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (colon != std::string::npos) port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~RelayProcess() {
    // The guard matters beyond tidiness: kill with pid -1 would signal every process the user may
    // signal. The wait after it reaps the child, so no zombie is left for the next benchmark.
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
    // Asks for 4 MiB each way so that bursts of 8 KiB datagrams have room to queue; the kernel may
    // grant less.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The zeroed port lets the kernel choose a free one, and getsockname below reads it back into
    // addr.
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
  // Returns -1 when nothing arrives in wait_ms. The buffer's size is the limit for the datagram
  // and is not changed, so the length comes from the return value alone.
  ssize_t recv(Bytes& buf, int wait_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return -1;
    return ::recv(fd, buf.data(), buf.size(), 0);
  }
  // Sends once, without a retry, and takes the next datagram on the socket as the answer, so no
  // other traffic may be pending. Two seconds of silence or an empty datagram gives nullopt.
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
  // First member, so it is running before the sockets are used and is stopped only after they are
  // closed.
  RelayProcess relay;
  Udp target, opener;
  uint32_t channel = 0;
  bool ok = false;
  // Each step returns early on failure and leaves ok false. The target registers itself and the
  // opener then asks for a channel by the registration id, which needs only the public key.
  RelayedPair() {
    if (relay.port == 0) return;
    EntityKeypair kp = EntityKeypair::generate();
    auto c = target.ask(relay.port, Msg{Msg::Hello{kp.entity_id().bytes}});
    if (!c) return;
    auto ch = std::get<Msg::Challenge>(c->body);
    // Signs the address the relay reports having seen, which is the one it compares with, and not
    // the socket's own idea of it.
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
    auto r = target.ask(relay.port, Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}});
    if (!r) return;
    auto o = opener.ask(relay.port, Msg{Msg::Open{registration_id(kp.entity_id().bytes)}});
    // The answer to Register was only checked for arrival; it is this Opened that proves the
    // registration was accepted.
    if (!o || !std::holds_alternative<Msg::Opened>(o->body)) return;
    channel = std::get<Msg::Opened>(o->body).channel;
    ok = true;
  }
};

// Takes a copy because it sorts. The index is p times the count, capped at the last element: of
// 2000 samples, 0.5 picks index 1000 and 0.99 index 1980; of 10, 0.99 picks index 9.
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
  const int rounds = full_or_smoke(2000, 10);
  std::vector<double> direct, relayed;
  Bytes payload(1200, 0x44), buf(65536);
  for (auto _ : state) {
    // Each round measures direct and then relayed, so a change in machine load falls on both
    // series alike.
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      pair.opener.send(pair.target.addr.port, payload);
      pair.target.recv(buf, 1000);
      pair.target.send(pair.opener.addr.port, payload);
      pair.opener.recv(buf, 1000);
      direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());

      // Wrapped before the clock is restarted, so the relayed time holds sending and forwarding
      // but no framing work.
      const Bytes frame = wrap_relay_datagram(pair.channel, payload);
      t0 = std::chrono::steady_clock::now();
      pair.opener.send(pair.relay.port, frame);
      pair.target.recv(buf, 1000);
      // The target answers with the same frame, since one channel id serves both directions and
      // the relay tells the ends apart by address.
      pair.target.send(pair.relay.port, frame);
      pair.opener.recv(buf, 1000);
      relayed.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["direct_rtt_p50_us"] = percentile(direct, 0.5);
  state.counters["direct_rtt_p99_us"] = percentile(direct, 0.99);
  state.counters["relayed_rtt_p50_us"] = percentile(relayed, 0.5);
  state.counters["relayed_rtt_p99_us"] = percentile(relayed, 0.99);
  // A difference between two percentiles, not the percentile of per-round differences.
  state.counters["added_p50_us"] = percentile(relayed, 0.5) - percentile(direct, 0.5);
  state.counters["added_p99_us"] = percentile(relayed, 0.99) - percentile(direct, 0.99);
}
BENCHMARK(BM_RelayAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Forwarding rate of the relay process: 8 KiB datagrams sent as fast as the
// socket takes them, against the same stream sent directly; what arrives is
// counted.
double blast_mbps(const Udp& from, const Udp& to, uint16_t port, const Bytes& datagram, int count) {
  // The reader thread adds to this while the sending thread polls it, hence the atomic.
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Bytes buf(65536);
    while (!done.load()) {
      // The 100 ms limit is what lets the thread notice done once datagrams stop coming; without
      // it the join below could wait forever.
      ssize_t n = to.recv(buf, 100);
      if (n > 0) got.fetch_add(static_cast<uint64_t>(n));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) from.send(port, datagram);
  uint64_t last = 0;
  // The end is judged by quiet: once two readings 5 ms apart agree, the queues are taken to have
  // drained. Waiting for a byte total instead would never finish after a dropped datagram.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = got.load();
    if (now == last) break;
    last = now;
  }
  // The last 5 ms sleep saw no arrivals, so it is taken off the elapsed time.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.005;
  done = true;
  reader.join();
  // Bytes per second in units of a million: 64 MiB is 67,108,864 bytes, so 0.1 s gives about 671.
  return static_cast<double>(got.load()) / secs / 1e6;
}

void BM_RelayProcessGoodputVsDirect(benchmark::State& state) {
  RelayedPair pair;
  if (!pair.ok) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  const int count = full_or_smoke(8192, 64);  // 64 MiB
  const int rounds = full_or_smoke(5, 1);
  const Bytes payload(kDatagram, 0x5A);
  const Bytes frame = wrap_relay_datagram(pair.channel, payload);
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // The best round of each is kept, as outside load can only slow a transfer down.
      direct = std::max(direct, blast_mbps(pair.opener, pair.target, pair.target.addr.port, payload, count));
      relayed = std::max(relayed, blast_mbps(pair.opener, pair.target, pair.relay.port, frame, count));
    }
  }
  state.counters["direct_MBps"] = direct;
  state.counters["relayed_MBps"] = relayed;
  state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
}
BENCHMARK(BM_RelayProcessGoodputVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the TCP side under a flood of silent connections ----

// The kernel's count of connections dropped at full listen queues, machine-wide.
uint64_t listen_drops() {
  FILE* f = std::fopen("/proc/net/netstat", "r");
  if (!f) return 0;
  // The file comes in pairs of lines, names and then values, each starting with the same group
  // label, so two buffers are read together.
  char names[8192], values[8192];
  uint64_t drops = 0;
  while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
    // Each line needs its own strtok_r position because the two are walked in step; the n-th name
    // belongs to the n-th value.
    char *ns = nullptr, *vs = nullptr;
    char* n = strtok_r(names, " \n", &ns);
    char* v = strtok_r(values, " \n", &vs);
    while (n && v) {
      if (std::strcmp(n, "ListenDrops") == 0) drops = std::strtoull(v, nullptr, 10);
      n = strtok_r(nullptr, " \n", &ns);
      v = strtok_r(nullptr, " \n", &vs);
    }
  }
  std::fclose(f);
  return drops;
}

// A connection from 127.0.0.1 that sends a dial-back opening for an unknown
// token: the time until the relay's status byte, or a negative time.
double opening_answer_ms(uint16_t port) {
  // Started before connect, so time lost in the TCP handshake, including a resent SYN, is part of
  // the answer time.
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Stays negative if the connection, the 10 s wait or the read fails, which the caller counts as
  // a failed probe.
  double ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const auto opening = encode_relay_opening(TcpOpeningKind::DialBack, {});
    ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    uint8_t status = 0;
    // Any status byte counts, since the token is unknown and what is measured is how soon the
    // relay answers, not what it says.
    if (::poll(&p, 1, 10000) == 1 && ::recv(fd, &status, 1, 0) == 1) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  ::close(fd);
  return ms;
}

// How long a genuine connection from another address waits for the relay's
// answer while one address floods the TCP side with silent connections.
// Openings that take a second or more waited on a SYN dropped at a full
// listen queue; the drops are the kernel's, machine-wide.
void BM_RelayOpeningUnderSilentFlood(benchmark::State& state) {
  RelayProcess relay;
  if (relay.port == 0) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  const size_t flood_size = full_or_smoke<size_t>(RelayConfig{}.tcp_connection_permits + 108, 256);
  const int probes = full_or_smoke(40, 4);
  std::vector<double> answered;
  int failed = 0;
  int over_a_second = 0;
  uint64_t drops = 0;
  uint64_t reopened = 0;
  for (auto _ : state) {
    // Silent connections from 127.0.7.7, as many as the relay has TCP permits
    // and a few more.
    testing::SilentFlood flood(SocketAddr::v4({127, 0, 0, 1}, relay.port),
                               std::vector<SocketAddr>(flood_size, SocketAddr::v4({127, 0, 7, 7}, 0)));
    // The flood's first round is in before the probes start.
    std::this_thread::sleep_for(std::chrono::milliseconds(full_or_smoke(2000, 200)));
    // Both counters are read after the flood has settled and subtracted later, so only the probing
    // period is reported.
    const uint64_t drops_before = listen_drops();
    const uint64_t reopened_before = flood.reopened();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < probes; ++i) {
      const double ms = opening_answer_ms(relay.port);
      if (ms < 0) {
        ++failed;
      } else {
        answered.push_back(ms);
        if (ms >= 1000) ++over_a_second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Includes the 100 ms pause after each probe, so 40 probes span at least 4 s; 8,000 reconnects
    // over 4 s would be reported as 2,000 per second.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    drops = listen_drops() - drops_before;
    reopened = static_cast<uint64_t>(static_cast<double>(flood.reopened() - reopened_before) / secs);
  }
  state.counters["answer_p50_ms"] = percentile(answered, 0.5);
  // max_element on an empty vector returns the end iterator, which must not be dereferenced, so no
  // answers gives 0.
  state.counters["answer_max_ms"] = answered.empty() ? 0 : *std::max_element(answered.begin(), answered.end());
  state.counters["answers_over_1s"] = over_a_second;
  state.counters["probes_failed"] = failed;
  state.counters["listen_drops"] = static_cast<double>(drops);
  state.counters["flood_reconnects_per_s"] = static_cast<double>(reopened);
}
BENCHMARK(BM_RelayOpeningUnderSilentFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a reliable stream between two endpoints, direct or through the relay ----

// One request on a plain socket, before the stream's tasks read it.
std::optional<Msg> ask_on(int fd, uint16_t relay_port, const Msg& m) {
  // The same exchange as Udp::ask, but on a descriptor the caller owns. It has to finish before
  // the stream's own reader starts, or that reader could take the answer.
  Bytes b = m.encode();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
  Bytes buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  return Msg::decode(ByteSpan(buf.data(), static_cast<size_t>(n)));
}

// A TCP datagram tunnel to the relay on a blocking socket: the opening and
// its status byte; -1 when refused.
int open_tunnel_fd(uint16_t relay_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);
  // Turns off Nagle's algorithm, which could otherwise hold a small frame back until earlier data
  // is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  auto opening = encode_relay_opening(TcpOpeningKind::Tunnel, {});
  // Starts as a refusal; only a received 0 lets the tunnel through.
  uint8_t status = 1;
  if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size()) ||
      ::recv(fd, &status, 1, MSG_WAITALL) != 1 || status != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request in a tunnel frame, before the tunnel's task reads it.
std::optional<Msg> ask_in_tunnel(int fd, const Msg& m) {
  Bytes b = m.encode();
  // A frame is a two-byte big-endian length and then the message, so a 300-byte message starts
  // with 01 2C. TCP keeps no message boundaries, and the length is what restores them.
  Bytes f(2 + b.size());
  be::store16(f.data(), static_cast<uint16_t>(b.size()));
  std::copy(b.begin(), b.end(), f.begin() + 2);
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return std::nullopt;
  uint8_t len[2];
  // MSG_WAITALL because a stream may deliver even two bytes in pieces; the body below is read in
  // full for the same reason.
  if (::recv(fd, len, 2, MSG_WAITALL) != 2) return std::nullopt;
  Bytes body(be::load16(len));
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return std::nullopt;
  return Msg::decode(body);
}

// Connects one side to its tunnel with two queues. Datagrams the transport has for relay_addr go
// through out_tx to the task, and what the task reads from the socket comes back through in_tx to
// tunnel_in.
void start_tunnel(StreamPair& p, StreamSide& s, int fd, const SocketAddr& relay_addr) {
  asio::ip::tcp::socket sock(p.rt->io_context());
  // The asio socket owns the descriptor from here on and closes it, so close_fds must not be
  // called afterwards.
  sock.assign(asio::ip::tcp::v4(), fd);
  auto [out_tx, out_rx] = bounded_channel<Bytes>(kRelayTunnelQueue);
  auto [in_tx, in_rx] = bounded_channel<InboundDatagram>(kDatagramQueueCapacity);
  // The relay's address is the key, so it must equal the address in the peer_addr that
  // stream_pair_through sets.
  s.ctx->transport.tunnels()->insert(relay_addr, std::move(out_tx));
  s.tunnel_in.emplace(std::move(in_rx));
  RelayClientEnv env;
  env.transport = s.ctx->transport;
  env.inbound = std::move(in_tx);
  env.relay_addrs = std::make_shared<RelayAddrSet>();
  env.clock = &SystemClock::instance();
  env.runtime = p.rt.get();
  p.tasks.push_back(spawn(*p.rt, relay_tunnel_task(relay_addr, std::move(sock), std::move(out_rx), std::move(env))));
}

// A started stream pair; with a relay port, every datagram goes through that
// relay in a Data message, over UDP or, with `tunnel`, over each side's TCP
// datagram tunnel to it. Null when the relay did not open a channel.
std::unique_ptr<StreamPair> stream_pair_through(uint16_t relay_port, bool tunnel) {
  auto p = std::make_unique<StreamPair>();
  if (relay_port == 0) {
    p->start();
    return p;
  }
  const SocketAddr relay_addr = SocketAddr::v4_loopback(relay_port);
  // -1 marks a descriptor that was never opened, so close_fds can run at any failure, also over
  // UDP where neither is used.
  std::array<int, 2> fds{-1, -1};
  auto close_fds = [&] {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (tunnel) {
    // Both are opened before either is checked; if just one succeeds, close_fds releases it.
    fds = {open_tunnel_fd(relay_port), open_tunnel_fd(relay_port)};
    if (fds[0] < 0 || fds[1] < 0) {
      close_fds();
      return nullptr;
    }
  }
  // Side 0 is a, which opens the channel, and side 1 is b, which registers. Over UDP the request
  // leaves from the stream's own socket, because the relay ties registration and channel to the
  // address it sees.
  auto ask = [&](size_t side, const Msg& m) {
    StreamSide& s = side == 0 ? p->a : p->b;
    return tunnel ? ask_in_tunnel(fds[side], m) : ask_on(s.socket->native_handle(), relay_port, m);
  };
  EntityKeypair kp = EntityKeypair::generate();
  auto c = ask(1, Msg{Msg::Hello{kp.entity_id().bytes}});
  std::optional<Msg> o;
  if (c) {
    auto ch = std::get<Msg::Challenge>(c->body);
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
    (void)ask(1, Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}});
    // The answer to Register is dropped above; a refused one shows here as something other than
    // Opened.
    o = ask(0, Msg{Msg::Open{registration_id(kp.entity_id().bytes)}});
  }
  if (!o || !std::holds_alternative<Msg::Opened>(o->body)) {
    close_fds();
    return nullptr;
  }
  // Both sides get the same relay address and channel, as the relay forwards either way on one id.
  const PeerAddr via = PeerAddr::relayed(relay_addr, std::get<Msg::Opened>(o->body).channel);
  p->a.peer_addr = via;
  p->b.peer_addr = via;
  // The tunnel tasks start only here, after the requests above, because a task reading the
  // descriptor would take their answers.
  p->start([&] {
    if (!tunnel) return;
    p->tunnel_relay = relay_addr;
    start_tunnel(*p, p->a, fds[0], relay_addr);
    start_tunnel(*p, p->b, fds[1], relay_addr);
  });
  return p;
}

// Builds a new pair for each call and starts the clock after the relay handshake, so only the
// transfer is timed. A pair that could not be set up gives 0, which can never win the caller's
// maximum.
double stream_mbps(uint16_t relay_port, uint64_t chunks, bool tunnel = false) {
  std::unique_ptr<StreamPair> p = stream_pair_through(relay_port, tunnel);
  if (!p) return 0;
  const auto start = std::chrono::steady_clock::now();
  // block_on returns when the transfer has finished, so capturing p by reference is sound and the
  // elapsed time covers all chunks.
  auto r = p->rt->block_on([&p, chunks]() -> asio::awaitable<void> { co_await p->transfer(chunks); });
  (void)r;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts the stream's payload, not relay or stream headers: 4096 chunks are 33,554,432 bytes, so
  // 0.05 s gives about 671 MB/s.
  return static_cast<double>(chunks * kPairChunk) / secs / 1e6;
}

// The same reliable stream directly, through a `relay serve` process over
// UDP and through its TCP tunnels, alternating five times; the best of each
// is compared.
void BM_RelayedStreamGoodputVsDirect(benchmark::State& state) {
  RelayProcess relay;
  if (relay.port == 0) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  const uint64_t chunks = full_or_smoke<uint64_t>(4096, 64);  // 32 MiB
  const int rounds = full_or_smoke(5, 1);
  double direct = 0, relayed = 0, tunnelled = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Port 0 selects the direct path, with no relay in between.
      direct = std::max(direct, stream_mbps(0, chunks));
      relayed = std::max(relayed, stream_mbps(relay.port, chunks));
      tunnelled = std::max(tunnelled, stream_mbps(relay.port, chunks, /*tunnel=*/true));
    }
  }
  state.counters["direct_MBps"] = direct;
  state.counters["relayed_MBps"] = relayed;
  state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
  // The TCP datagram tunnel, where UDP to the relay is blocked.
  state.counters["tunnel_MBps"] = tunnelled;
  // Measured against the direct stream, not the UDP relay, so both ratios share one denominator; a
  // direct result of 0 gives 0 and not a division by zero.
  state.counters["tunnel_ratio"] = direct > 0 ? tunnelled / direct : 0;
}
BENCHMARK(BM_RelayedStreamGoodputVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev

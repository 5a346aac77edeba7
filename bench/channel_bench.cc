// Channel publication beside nats-server in the same run: one publisher and
// N subscribers (ours: one publishing node here and N subscriber nodes on
// loopback in up to four processes of their own, counted at their sinks,
// with the publisher's own CPU per delivery and the subscriber processes';
// NATS: one publisher connection and N subscriber connections to a
// nats-server this program starts on a free loopback port, spoken to in the
// plain text protocol, with the server's CPU per delivery). Deliveries per
// second flat out, and p50/p99 publish-to-receipt at 500 publications per
// second, which both sustain. Beside them, the floor of our design: the
// same fan-out as bare sealed datagrams on as many UDP sockets. Also: token chain checks of 1 to 8 links and
// one eviction sweep over N subscribers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/channels/token_cache.h"
#include "core/channels/token_chain.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/install.h"
#include "core/zori/membership_request.h"
#include "core/zori/node.h"
#include "core/zori/publish_fanout.h"
#include "core/zori/session_tables.h"
#include "core/zori/subscriber_eviction.h"
#include "platform/chacha20poly1305.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/random.h"
#include "wire/packet.h"

extern char** environ;

namespace zev {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLatencyGap = 2ms;  // 500 publications per second
constexpr size_t kBatch = 200;     // publications per flat-out iteration

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Bytes stamped(size_t size) {
  Bytes b(size, 0x5A);
  le::store64(b.data(), now_ns());
  return b;
}

// What the subscribers of either system received.
struct Receipts {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> sampling{false};
  std::mutex mu;
  std::vector<Clock::duration> latencies;

  void on(const uint8_t* payload, size_t size) {
    if (sampling.load(std::memory_order_relaxed) && size >= 8) {
      const uint64_t sent = le::load64(payload);
      std::lock_guard lock(mu);
      latencies.push_back(std::chrono::nanoseconds(now_ns() - sent));
    }
    count.fetch_add(1, std::memory_order_release);
  }
  bool wait_for(uint64_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (count.load(std::memory_order_acquire) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// ---- ours ----

// The subscriber nodes run in processes of their own (kSubscriberProcesses
// at most; subscriber i in process i mod that), as NATS's subscribers are
// connections of their own. They count what they receive, and sample
// latencies, in memory shared with this process.
constexpr size_t kSubscriberProcesses = 4;
constexpr size_t kTallySamples = 1 << 16;

struct Tally {
  std::atomic<uint64_t> count;
  std::atomic<uint32_t> sampling;
  std::atomic<uint64_t> samples;
  uint64_t latency_ns[kTallySamples];

  bool wait_for(uint64_t n, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (count.load(std::memory_order_acquire) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// The shared tally: a memory file the subscriber processes inherit.
Tally* map_tally(int fd) {
  void* p = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) fatal("channel bench: cannot map the tally");
  return static_cast<Tally*>(p);
}

class TallySink final : public ChannelSink {
 public:
  explicit TallySink(Tally& t) : t_(t) {}
  void deliver(SharedBytes event, NodeId, ChannelHash) override {
    if (t_.sampling.load(std::memory_order_relaxed) && event.size() >= 8) {
      const uint64_t sent = le::load64(event.data());
      const uint64_t i = t_.samples.fetch_add(1, std::memory_order_relaxed);
      if (i < kTallySamples) t_.latency_ns[i] = now_ns() - sent;
    }
    t_.count.fetch_add(1, std::memory_order_release);
  }

 private:
  Tally& t_;
};

uint64_t env_u64(const char* name) {
  const char* v = getenv(name);
  if (!v) fatal(std::string("channel bench: ") + name + " is not set");
  return std::strtoull(v, nullptr, 10);
}

// The subscriber process: "add N" connects N more nodes to the publisher;
// "sub NAME K" subscribes this process's first K nodes to channel NAME.
int fanout_subscribers() {
  Tally& tally = *map_tally(static_cast<int>(env_u64("ZEV_FANOUT_TALLY_FD")));
  const auto pub_addr = SocketAddr::parse(getenv("ZEV_FANOUT_ADDR") ? getenv("ZEV_FANOUT_ADDR") : "");
  const auto pub_key = hex_decode_array<32>(getenv("ZEV_FANOUT_KEY") ? getenv("ZEV_FANOUT_KEY") : "");
  const NodeId pub_id = env_u64("ZEV_FANOUT_ID");
  if (!pub_addr || !pub_key.ok()) fatal("channel bench: bad publisher address or key");
  auto rt = bench_runtime(2);
  std::vector<std::shared_ptr<ZoriNode>> nodes;
  auto sink = std::make_shared<TallySink>(tally);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    bool ok = true;
    std::string why;
    if (verb == "add") {
      size_t n = 0;
      in >> n;
      for (size_t i = 0; i < n && ok; ++i) {
        auto node = bench_loopback_node(*rt, 4);
        auto r = rt->block_on([node, a = *pub_addr, k = pub_key.value(), pub_id]()
                                  -> asio::awaitable<Result<NodeId, AdapterError>> {
                     co_return co_await node->connect_via(PeerAddr::udp(a), k, pub_id);
                   }).value();
        ok = r.ok();
        if (!ok) why = "connect " + std::to_string(nodes.size()) + ": " + r.error().message();
        nodes.push_back(std::move(node));
      }
    } else if (verb == "sub") {
      std::string text;
      size_t k = 0;
      in >> text >> k;
      const ChannelName name = ChannelName::create(text).value();
      for (size_t i = 0; i < k && i < nodes.size() && ok; ++i) {
        auto node = nodes[i];
        node->channels()->sinks->set(channel_hash(name), sink);
        auto r = rt->block_on([node, pub_id, name]() -> asio::awaitable<Status<std::string>> {
                     co_return co_await request_channel_membership(*node, pub_id, name);
                   }).value();
        ok = r.ok();
        if (!ok) why = "subscribe " + std::to_string(i) + ": " + r.error();
      }
    } else {
      ok = false;
    }
    std::cout << (ok ? std::string("ok") : "error " + why) << std::endl;
  }
  return 0;
}
const bool kFanoutRole = register_bench_role("fanout-subscribers", fanout_subscribers);

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Another process's user and system CPU so far (clock-tick resolution: a
// run of seconds is needed for a figure).
double other_process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, in brackets.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Another process's resident memory in bytes.
double other_process_rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return 0;
}

struct OurMesh {
  std::unique_ptr<Runtime> rt = bench_runtime(bench_node_workers(4));
  std::shared_ptr<ZoriNode> pub;
  std::shared_ptr<ChannelConfigRegistry> registry = std::make_shared<ChannelConfigRegistry>();
  std::map<size_t, ChannelName> channels;  // by subscriber count
  int tally_fd = -1;
  Tally* tally = nullptr;
  std::vector<std::unique_ptr<BenchChild>> children;
  std::vector<size_t> nodes_in;  // subscriber nodes per child
  // The publisher's CPU, and its wall time, over its publish calls.
  double publish_cpu = 0;
  Clock::duration publish_wall{};

  OurMesh() {
    pub = bench_loopback_node(*rt, 4);
    pub->set_channel_configs(registry);
    tally_fd = memfd_create("zev-fanout-tally", 0);
    if (tally_fd < 0 || ftruncate(tally_fd, sizeof(Tally)) != 0) fatal("channel bench: no tally");
    tally = map_tally(tally_fd);
  }

  BenchChild& child(size_t c) {
    while (children.size() <= c) {
      auto ch = std::make_unique<BenchChild>();
      const std::vector<std::string> env{
          "ZEV_FANOUT_TALLY_FD=" + std::to_string(tally_fd),
          "ZEV_FANOUT_ADDR=" + pub->local_addr().to_string(),
          "ZEV_FANOUT_KEY=" + hex_encode(pub->noise_public_key()),
          "ZEV_FANOUT_ID=" + std::to_string(pub->node_id())};
      if (!ch->start("fanout-subscribers", env)) fatal("channel bench: no subscriber process");
      children.push_back(std::move(ch));
      nodes_in.push_back(0);
    }
    return *children[c];
  }

  // A channel with the first n subscriber nodes subscribed.
  const ChannelName& channel(size_t n) {
    auto it = channels.find(n);
    if (it != channels.end()) return it->second;
    ChannelName name = ChannelName::create("fan-" + std::to_string(n)).value();
    registry->insert(ChannelConfig(name));
    for (size_t c = 0; c < std::min(n, kSubscriberProcesses); ++c) {
      const size_t want = (n - c + kSubscriberProcesses - 1) / kSubscriberProcesses;
      BenchChild& ch = child(c);
      if (nodes_in[c] < want) {
        const std::string added = ch.ask("add " + std::to_string(want - nodes_in[c]));
        if (added != "ok") {
          const AdmissionCounters& refused = pub->sessions().refused;
          fatal("channel bench: subscriber nodes did not connect (" + added + "; the publisher holds " +
                std::to_string(pub->sessions().peers->size()) + " sessions, refused " +
                std::to_string(refused.session_cap.load()) + " at the session cap, " +
                std::to_string(refused.reply_cap.load()) + " at the reply cap, " +
                std::to_string(refused.addr_cap.load()) + " at the address cap, " +
                std::to_string(refused.work_budget.load()) + " past the handshake budget)");
        }
        nodes_in[c] = want;
      }
      const std::string subscribed = ch.ask("sub " + std::string(name.text()) + " " + std::to_string(want));
      if (subscribed != "ok") fatal("channel bench: subscription failed (" + subscribed + ")");
    }
    return channels.emplace(n, std::move(name)).first->second;
  }

  // Publishes `count` times back to back from the runtime, each payload
  // stamped as it is published; the deliveries the sends made.
  size_t publish(const ChannelName& name, size_t size, size_t count) {
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    const size_t delivered =
        rt->block_on([p = pub, name, size, count]() -> asio::awaitable<size_t> {
              size_t delivered = 0;
              for (size_t i = 0; i < count; ++i) {
                SharedBytes payload = SharedBytes::copy_of(stamped(size));
                PublishOptions options{ChannelKey(name)};
                auto r = co_await publish_fanout(*p, std::move(options), std::move(payload));
                if (r.ok()) delivered += r->delivered;
              }
              co_return delivered;
            })
            .value();
    publish_cpu += process_cpu_seconds() - cpu;
    publish_wall += Clock::now() - start;
    return delivered;
  }

  // The subscriber processes' resident memory per subscriber node.
  double subscriber_node_bytes() const {
    double bytes = 0;
    size_t nodes = 0;
    for (size_t c = 0; c < children.size(); ++c) {
      bytes += other_process_rss_bytes(children[c]->pid);
      nodes += nodes_in[c];
    }
    return nodes ? bytes / static_cast<double>(nodes) : 0;
  }

  // The subscriber processes' CPU so far, all of them together.
  double subscriber_cpu() const {
    double s = 0;
    for (const auto& c : children) s += other_process_cpu_seconds(c->pid);
    return s;
  }
};

OurMesh& ours() {
  static OurMesh* m = new OurMesh();  // kept to exit: nodes and runtime die with the process
  return *m;
}

// ---- nats-server ----

int connect_tcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads the protocol of one connection: counts MSG payloads, answers PING.
class NatsReader {
 public:
  NatsReader(int fd, Receipts& r) : fd_(fd), r_(r), thread_([this] { run(); }) {}
  ~NatsReader() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::atomic<bool> pong{false};

 private:
  void run() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos = 0;
      for (;;) {
        size_t eol = buf.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::string_view line(buf.data() + pos, eol - pos);
        if (line.starts_with("MSG ")) {
          size_t sp = line.rfind(' ');
          size_t len = std::stoul(std::string(line.substr(sp + 1)));
          if (buf.size() < eol + 2 + len + 2) break;
          r_.on(reinterpret_cast<const uint8_t*>(buf.data() + eol + 2), len);
          pos = eol + 2 + len + 2;
          continue;
        }
        if (line == "PING") write_all(fd_, "PONG\r\n");
        if (line == "PONG") pong.store(true);
        pos = eol + 2;
      }
      buf.erase(0, pos);
    }
  }
  int fd_;
  Receipts& r_;
  std::thread thread_;
};

struct Nats {
  pid_t pid = -1;
  bool installed = true;
  uint16_t port = 0;
  int pub = -1;
  NatsReader* pub_reader = nullptr;
  std::map<size_t, std::vector<std::unique_ptr<NatsReader>>> subs;  // by subscriber count
  Receipts receipts;
  Receipts ignored;

  Nats() {
    port = free_tcp_port();
    std::vector<std::string> args{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)};
    auto argv = exec_argv(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "nats-server", &fa, nullptr, argv.data(), environ);
    if (rc != 0) pid = -1;
    installed = rc != ENOENT;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid > 0; ++i) {
      pub = connect_tcp(port);
      if (pub >= 0) break;
      std::this_thread::sleep_for(10ms);
    }
    if (pub >= 0) {
      write_all(pub, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n");
      pub_reader = new NatsReader(pub, ignored);
    }
  }
  ~Nats() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  bool ok() const { return pub >= 0; }

  // The subject of the first n subscriber connections, all registered.
  std::string subject(size_t n) {
    const std::string s = "fan." + std::to_string(n);
    if (subs.count(n)) return s;
    auto& list = subs[n];
    for (size_t i = 0; i < n; ++i) {
      int fd = connect_tcp(port);
      write_all(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + s + " 1\r\nPING\r\n");
      list.push_back(std::make_unique<NatsReader>(fd, receipts));
      while (!list.back()->pong.load()) std::this_thread::sleep_for(1ms);
    }
    return s;
  }
  void publish(const std::string& subject, const Bytes& payload) {
    std::string cmd = "PUB " + subject + " " + std::to_string(payload.size()) + "\r\n";
    cmd.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    cmd += "\r\n";
    write_all(pub, cmd);
  }
};

// The benchmark program ends with quick_exit, which runs no static
// destructors: the server is stopped by an at_quick_exit handler too.
Nats* nats_server = nullptr;

void stop_nats_server() {
  delete nats_server;
  nats_server = nullptr;
}

Nats& nats() {
  if (!nats_server) {
    nats_server = new Nats();
    std::at_quick_exit(stop_nats_server);
    std::atexit(stop_nats_server);
  }
  return *nats_server;
}

void report_rate(benchmark::State& state, uint64_t deliveries, Clock::duration took) {
  state.counters["deliveries_per_s"] =
      static_cast<double>(deliveries) / std::chrono::duration<double>(took).count();
}

// range(0): subscribers; range(1): payload bytes.
// Also the publisher's own CPU per delivery its sends made, the rate its
// publish calls alone reached (above the delivery rate: the receivers set
// the pace), and the subscriber processes' CPU per delivery received.
void BM_OurFanOutRate(benchmark::State& state) {
  OurMesh& m = ours();
  const size_t n = static_cast<size_t>(state.range(0));
  const ChannelName& name = m.channel(n);
  uint64_t received = 0;
  Clock::duration took{};
  uint64_t refused = 0;
  uint64_t sent = 0;
  const double cpu = m.publish_cpu;
  const Clock::duration wall = m.publish_wall;
  const double sub_cpu = m.subscriber_cpu();
  for (auto _ : state) {
    const uint64_t base = m.tally->count.load();
    const auto start = Clock::now();
    const uint64_t delivered = m.publish(name, static_cast<size_t>(state.range(1)), kBatch);
    refused += kBatch * n - delivered;
    sent += delivered;
    m.tally->wait_for(base + delivered, 5000ms);
    const auto t = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    received += m.tally->count.load() - base;
    took += t;
  }
  report_rate(state, received, took);
  state.counters["backpressured"] = static_cast<double>(refused);
  state.counters["publisher_cpu_us_per_delivery"] =
      sent ? (m.publish_cpu - cpu) * 1e6 / static_cast<double>(sent) : 0;
  const double publishing = std::chrono::duration<double>(m.publish_wall - wall).count();
  state.counters["publish_calls_per_s"] = publishing > 0 ? static_cast<double>(sent) / publishing : 0;
  state.counters["subscriber_cpu_us_per_delivery"] =
      received ? (m.subscriber_cpu() - sub_cpu) * 1e6 / static_cast<double>(received) : 0;
  // Every subscriber process holds nodes of the largest count set up so far.
  state.counters["subscriber_node_MiB"] = m.subscriber_node_bytes() / (1 << 20);
}

// Also the server's CPU per delivery, to set beside our publisher's.
void BM_NatsFanOutRate(benchmark::State& state) {
  Nats& s = nats();
  if (!nats_ready(state, s)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string subject = s.subject(n);
  uint64_t received = 0;
  Clock::duration took{};
  const double server_cpu = other_process_cpu_seconds(s.pid);
  for (auto _ : state) {
    const uint64_t base = s.receipts.count.load();
    const auto start = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      s.publish(subject, stamped(static_cast<size_t>(state.range(1))));
    }
    s.receipts.wait_for(base + kBatch * n, 5000ms);
    const auto t = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    received += s.receipts.count.load() - base;
    took += t;
  }
  report_rate(state, received, took);
  state.counters["server_cpu_us_per_delivery"] =
      received ? (other_process_cpu_seconds(s.pid) - server_cpu) * 1e6 / static_cast<double>(received)
               : 0;
}

template <class Publish>
void paced(benchmark::State& state, Receipts& r, size_t n, Publish publish) {
  r.latencies.clear();
  r.sampling.store(true);
  for (auto _ : state) {
    const uint64_t base = r.count.load();
    const auto next = Clock::now() + kLatencyGap;
    publish();
    r.wait_for(base + n, 2000ms);
    std::this_thread::sleep_until(next);
  }
  r.sampling.store(false);
  LatencySamples samples;
  {
    std::lock_guard lock(r.mu);
    for (auto d : r.latencies) samples.add(d);
  }
  samples.report(state);
}

void BM_OurLatency(benchmark::State& state) {
  OurMesh& m = ours();
  const size_t n = static_cast<size_t>(state.range(0));
  const ChannelName& name = m.channel(n);
  Tally& t = *m.tally;
  t.samples.store(0);
  t.sampling.store(1);
  for (auto _ : state) {
    const uint64_t base = t.count.load();
    const auto next = Clock::now() + kLatencyGap;
    m.publish(name, static_cast<size_t>(state.range(1)), 1);
    t.wait_for(base + n, 2000ms);
    std::this_thread::sleep_until(next);
  }
  t.sampling.store(0);
  LatencySamples samples;
  const uint64_t kept = std::min<uint64_t>(t.samples.load(), kTallySamples);
  for (uint64_t i = 0; i < kept; ++i) samples.add(std::chrono::nanoseconds(t.latency_ns[i]));
  samples.report(state);
}

void BM_NatsLatency(benchmark::State& state) {
  Nats& s = nats();
  if (!nats_ready(state, s)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string subject = s.subject(n);
  paced(state, s.receipts, n,
        [&] { s.publish(subject, stamped(static_cast<size_t>(state.range(1)))); });
}

// ---- the kernel's share of our design: a floor beside ours ----

// What one publishing task must do at the least to reach N subscribers one
// sealed datagram each: seal each copy with that subscriber's key and hand
// them to the kernel in sendmmsg groups of at most 32, from one UDP socket
// to N; receivers (as many threads as ours has subscriber processes) block
// in poll() over their share of the sockets and open what arrives with the
// subscriber's key. Ours above this floor is the node's own work.
class RawFanOut {
 public:
  static constexpr size_t kGroup = 32;
  static constexpr size_t kHeader = 28;  // sent in the clear, authenticated

  explicit RawFanOut(size_t n) : n_(n) {
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    for (size_t i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fatal("raw fan-out: no loopback socket");
      }
      rx_.push_back(fd);
      dest_.push_back(a);
      ByteArray<32> key{};
      le::store64(key.data(), i + 1);
      keys_.push_back(key);
      seal_.emplace_back(std::span<const uint8_t, 32>(keys_.back()));
    }
    const size_t threads = std::min(n, kSubscriberProcesses);
    for (size_t t = 0; t < threads; ++t) receivers_.emplace_back([this, t, threads] { receive(t, threads); });
  }
  ~RawFanOut() {
    stop_.store(true);
    for (auto& t : receivers_) t.join();
    for (int fd : rx_) close(fd);
    close(tx_);
  }

  uint64_t received() const { return received_.load(std::memory_order_acquire); }

  // `count` publications of `payload` bytes to every subscriber; the
  // datagrams the kernel took.
  uint64_t publish(size_t payload, size_t count) {
    // Our wire size for the payload: 1,112 bytes for 1 KiB.
    const size_t size = payload + 4 + kPublishOverhead;
    std::vector<Bytes> bufs(kGroup, Bytes(size, 0x5A));
    mmsghdr msgs[kGroup]{};
    iovec iov[kGroup]{};
    uint64_t taken = 0;
    size_t fill = 0;
    auto flush = [&] {
      size_t off = 0;
      while (off < fill) {
        const int r = sendmmsg(tx_, msgs + off, static_cast<unsigned>(fill - off), 0);
        if (r <= 0) break;
        off += static_cast<size_t>(r);
      }
      taken += off;
      fill = 0;
    };
    for (size_t p = 0; p < count; ++p) {
      for (size_t d = 0; d < n_; ++d) {
        Bytes& b = bufs[fill];
        le::store64(b.data(), d);
        le::store64(b.data() + 8, counter_);
        const auto nonce = packet_nonce(static_cast<uint32_t>(d), counter_);
        seal_[d].seal_in_place(nonce, ByteSpan(b.data(), kHeader),
                               MutableByteSpan(b.data() + kHeader, size - kHeader - kChaChaTagSize),
                               std::span<uint8_t, kChaChaTagSize>(b.data() + size - kChaChaTagSize,
                                                                  kChaChaTagSize));
        iov[fill] = {b.data(), size};
        msgs[fill].msg_hdr = {};
        msgs[fill].msg_hdr.msg_name = &dest_[d];
        msgs[fill].msg_hdr.msg_namelen = sizeof dest_[d];
        msgs[fill].msg_hdr.msg_iov = &iov[fill];
        msgs[fill].msg_hdr.msg_iovlen = 1;
        if (++fill == kGroup) flush();
      }
      ++counter_;
    }
    flush();
    return taken;
  }

 private:
  void receive(size_t first, size_t step) {
    std::vector<pollfd> fds;
    std::vector<ChaCha20Poly1305> open;
    for (size_t i = first; i < n_; i += step) {
      fds.push_back({rx_[i], POLLIN, 0});
      open.emplace_back(std::span<const uint8_t, 32>(keys_[i]));
    }
    uint8_t buf[9000];
    while (!stop_.load(std::memory_order_relaxed)) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        for (;;) {
          const ssize_t got = recv(fds[k].fd, buf, sizeof buf, 0);
          if (got < static_cast<ssize_t>(kHeader + kChaChaTagSize)) break;
          const size_t size = static_cast<size_t>(got);
          const auto nonce =
              packet_nonce(static_cast<uint32_t>(le::load64(buf)), le::load64(buf + 8));
          const bool ok = open[k].open_in_place(
              nonce, ByteSpan(buf, kHeader), MutableByteSpan(buf + kHeader, size - kHeader - kChaChaTagSize),
              std::span<const uint8_t, kChaChaTagSize>(buf + size - kChaChaTagSize, kChaChaTagSize));
          if (ok) received_.fetch_add(1, std::memory_order_release);
        }
      }
    }
  }

  size_t n_;
  int tx_ = -1;
  std::vector<int> rx_;
  std::vector<sockaddr_in> dest_;
  std::vector<ByteArray<32>> keys_;
  std::vector<ChaCha20Poly1305> seal_;
  uint64_t counter_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::vector<std::thread> receivers_;
};

// The floor of our fan-out design, as deliveries per second: the clock
// stops when every datagram the kernel took has been opened, or once
// nothing more arrives for 20 ms (a full receive buffer dropped the rest;
// counted as dropped).
void BM_RawFanOutFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  RawFanOut raw(n);
  uint64_t received = 0;
  uint64_t dropped = 0;
  Clock::duration took{};
  for (auto _ : state) {
    const uint64_t base = raw.received();
    const auto start = Clock::now();
    const uint64_t taken = raw.publish(static_cast<size_t>(state.range(1)), kBatch);
    uint64_t seen = raw.received();
    auto last = Clock::now();
    while (seen < base + taken && Clock::now() - last < 20ms) {
      std::this_thread::yield();
      const uint64_t now_seen = raw.received();
      if (now_seen != seen) {
        seen = now_seen;
        last = Clock::now();
      }
    }
    const auto t = (seen >= base + taken ? Clock::now() : last) - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    received += seen - base;
    dropped += kBatch * n - (seen - base);
    took += t;
  }
  report_rate(state, received, took);
  state.counters["dropped"] = static_cast<double>(dropped);
}


void fan_out_args(benchmark::internal::Benchmark* b) {
  for (int64_t n : bench_sizes({1, 10, 100, 1000})) {
    for (int64_t size : bench_sizes({16, 1024})) b->Args({n, size});
  }
}

BENCHMARK(BM_OurFanOutRate)->Apply(fan_out_args)->UseManualTime()->Iterations(full_or_smoke(10, 1));
BENCHMARK(BM_NatsFanOutRate)->Apply(fan_out_args)->UseManualTime()->Iterations(full_or_smoke(10, 1));
BENCHMARK(BM_RawFanOutFloor)->Apply(fan_out_args)->UseManualTime()->Iterations(full_or_smoke(10, 1));
BENCHMARK(BM_OurLatency)->Apply(fan_out_args)->Iterations(full_or_smoke(300, 1))->UseRealTime();
BENCHMARK(BM_NatsLatency)->Apply(fan_out_args)->Iterations(full_or_smoke(300, 1))->UseRealTime();

// ---- where one of our deliveries goes: admission, then the send ----

// The roster snapshot and the admission check of one publication to the
// first N subscriber nodes (an open channel: visibility and guard).
void BM_OurAdmission(benchmark::State& state) {
  OurMesh& m = ours();
  const size_t n = static_cast<size_t>(state.range(0));
  const ChannelKey key(m.channel(n));
  ChannelState& ch = *m.pub->channels();
  AdmissionContext ctx{.channel = key};
  ctx.skip_visibility = true;
  for (auto _ : state) {
    size_t admitted = 0;
    for (NodeId id : ch.roster.snapshot(key)) {
      admitted += ch.guard.admit_subscriber(id, ctx, ch.roster, ch.tokens) == Admission::Admitted;
    }
    benchmark::DoNotOptimize(admitted);
  }
  state.counters["per_subscriber_ns"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OurAdmission)->ZEV_BENCH_SIZES(1, 100);

// One datagram of a publication's size by sendto on loopback: the floor
// under our send step (the seal is wire_bench's BM_SealPacket).
void BM_LoopbackSendto(benchmark::State& state) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  fcntl(rx, F_SETFL, O_NONBLOCK);
  Bytes d(static_cast<size_t>(state.range(0)) + 4 + kPublishOverhead, 0x33);
  char sink[9000];
  for (auto _ : state) {
    sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (recv(rx, sink, sizeof sink, 0) > 0) {
    }
  }
  close(rx);
  close(tx);
}
BENCHMARK(BM_LoopbackSendto)->ZEV_BENCH_SIZES(16, 1024);

// ---- token chains and the eviction sweep ----

TokenChain chain_of(size_t links, const std::vector<EntityKeypair>& keys, ChannelHash channel,
                    uint64_t now) {
  TokenChain c;
  c.links.push_back(PermissionToken::issue(keys[0], keys[1].entity_id(), channel,
                                           kRightSubscribe | kRightDelegate, 0, 7, 3600, now)
                        .value());
  for (size_t i = 1; i < links; ++i) {
    c.links.push_back(
        PermissionToken::delegate(c.links.back(), keys[i], keys[i + 1].entity_id(),
                                  kRightSubscribe | kRightDelegate,
                                  now)
            .value());
  }
  return c;
}

uint64_t unix_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void BM_ChainVerify(benchmark::State& state) {
  const size_t links = static_cast<size_t>(state.range(0));
  std::vector<EntityKeypair> keys;
  for (size_t i = 0; i <= links; ++i) keys.push_back(EntityKeypair::generate());
  const ChannelHash channel = channel_hash("vault");
  const uint64_t now = unix_now();
  TokenChain c = chain_of(links, keys, channel, now);
  TokenRevocations none;
  const std::vector<ByteArray<32>> roots{keys[0].entity_id().bytes};
  for (auto _ : state) {
    auto r = c.verify(kRightSubscribe, channel, keys[links].entity_id(), roots, none, 60, true,
                      now);
    benchmark::DoNotOptimize(r);
  }
}
// A smoke run checks one plain and one delegated chain.
BENCHMARK(BM_ChainVerify)->DenseRange(1, full_or_smoke(8, 2));

SessionKeys zero_keys(SessionId id) {
  const ByteArray<32> zero{};
  const std::span<const uint8_t, 32> z(zero);
  SessionKeys k;
  k.tx_key = SecretBytes<32>(z);
  k.rx_key = SecretBytes<32>(z);
  k.route_hop_tx_key = SecretBytes<32>(z);
  k.route_hop_rx_key = SecretBytes<32>(z);
  k.session_id = id;
  return k;
}

// One sweep over N subscribers of a gated channel, each with a one-link
// chain that still holds (nobody is evicted: every chain is checked).
void BM_EvictionSweep(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SessionLayer layer(SystemClock::instance());
  layer.node_id = 1;
  layer.builder_pool_size = 1;
  ChannelState ch(UnregisteredChannelPolicy{});
  const EntityKeypair root = EntityKeypair::generate();
  const ChannelName name = ChannelName::create("vault").value();
  const ChannelKey key(name);
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name).with_token_roots({root.entity_id().bytes}));
  ch.set_registry(registry);
  ch.token_cache.install(std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 60));
  const uint64_t now = unix_now();
  const PeerAddr addr = PeerAddr::udp(SocketAddr::v4_loopback(9));
  for (size_t i = 0; i < n; ++i) {
    const NodeId peer = 100 + i;
    const EntityKeypair who = EntityKeypair::generate();
    install_session(layer, peer, PeerPath::forwarded(std::nullopt, addr, false), zero_keys(i + 1),
                    std::nullopt, std::nullopt);
    layer.identity_pins->pinned_entities.insert(peer, who.entity_id());
    layer.identity_pins->proven_sessions.insert(peer, layer.session_of(peer)->session_id());
    TokenChain c;
    c.links.push_back(
        PermissionToken::issue(root, who.entity_id(), key.hash, kRightSubscribe, 0, 0, 3600, now)
            .value());
    ch.tokens.insert(peer, key.hash, std::make_shared<SubscriberTokenEntry>(std::move(c), key.hash));
    ch.guard.authorize(peer, name);
    ch.roster.add(key, peer, std::nullopt);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(evict_lapsed_subscribers(ch, layer, now));
  }
  state.counters["per_subscriber_us"] = benchmark::Counter(
      static_cast<double>(n) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvictionSweep)->ZEV_BENCH_SIZES(10, 100, 1000);

}  // namespace
}  // namespace zev

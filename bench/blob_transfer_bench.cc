// Blob transfer on loopback: a 1 GiB blob fetched from a holder process
// chunk by chunk (each verified against its hash, then dropped), four
// chunks in flight and one at a time, beside iperf3's TCP goodput over the
// same loopback and b3sum (one thread) over the same file, each ratio
// reported as a counter; the same through a delay line of our own (10 ms
// each way); the peak memory of a recv-blob and a recv-dir process; the
// holder's CPU time and peak memory while it serves 16 fetches at once; and
// the store's rate for the blob, into a fresh store and stored again.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/delay_line.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/blob_transfer_control.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/node.h"
#include "core/zori/transport.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "tests/support/programs/blob_holder_lines.h"
#include "wire/shared_bytes.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace zev {
namespace {

using Seconds = std::chrono::duration<double>;

// 1 GiB; two chunks in a smoke run.
const size_t kBlobSize = full_or_smoke(size_t{1} << 30, kChunkSize + 1);

std::string scratch_dir() {
  std::string tmpl = "/tmp/zev-blob-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// The blob's file, written once, with the directory the holder's store
// lives in; both removed at exit.
struct BlobFile {
  std::string dir = scratch_dir();
  std::string path = dir + "/blob";
  bool ok = false;

  BlobFile() {
    if (dir.empty()) return;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    Bytes piece(size_t{1} << 20);
    size_t done = 0;
    while (done < kBlobSize) {
      const size_t n = std::min(piece.size(), kBlobSize - done);
      for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((done + i) * 31 + ((done + i) >> 12));
      if (write(fd, piece.data(), n) != static_cast<ssize_t>(n)) break;
      done += n;
    }
    close(fd);
    ok = done == kBlobSize;
  }
  ~BlobFile() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The benchmark program ends with quick_exit (static destructors never
// run): the file's directory goes in an at_quick_exit handler.
BlobFile& blob_file() {
  static BlobFile f;
  static const bool kCleanup = [] {
    std::at_quick_exit([] {
      std::error_code ec;
      if (!f.dir.empty()) std::filesystem::remove_all(f.dir, ec);
    });
    return true;
  }();
  (void)kCleanup;
  return f;
}

// The file mapped read-only.
struct Mapped {
  const uint8_t* data = nullptr;
  size_t size = 0;
  explicit Mapped(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, kBlobSize, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    data = static_cast<const uint8_t*>(p);
    size = kBlobSize;
  }
  ~Mapped() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }
  ByteSpan span() const { return {data, size}; }
};

// CPU seconds (user and system) a process has used, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The holder program serving the blob, and a requester node connected to it.
struct Holder {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
  std::optional<BlobRef> ref;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<ZoriNode> requester;
  NodeId holder_id = 0;
  std::shared_ptr<TransferTimings> timings;  // the requester's
  testing::HolderReady ready;
  std::string failure;

  Holder() {
#ifdef ZEV_HAVE_BLOB_HOLDER
    BlobFile& f = blob_file();
    if (!f.ok) {
      failure = "cannot write the blob file";
      return;
    }
    std::string psk_hex;
    for (int i = 0; i < 32; ++i) psk_hex += "5a";  // bench_loopback_node's mesh
    std::vector<std::string> args = {blob_holder_path(), "--store", f.dir + "/store", "--psk", psk_hex,
                                     "--put", f.path};
    if (bench_node_workers(0) != 0) {
      args.push_back("--workers");
      args.push_back(std::to_string(bench_node_workers(0)));
    }
    std::optional<PipedChild> child = spawn_piped(args);
    if (!child) {
      failure = "cannot start the holder";
      return;
    }
    pid = child->pid;
    to_child = child->to_child;
    FILE* out = child->from_child;
    std::optional<testing::HolderReady> ready;
    // A Manifest's line runs to tens of kilobytes: read whole lines.
    char* line = nullptr;
    size_t cap = 0;
    while (!ready && getline(&line, &cap, out) > 0) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (auto encoded = testing::parse_holder_blob(text)) {
        auto decoded = BlobRef::decode_frame(*encoded);
        if (decoded.ok() && decoded->has_value()) ref = std::move(**decoded);
      } else {
        ready = testing::parse_holder_ready(text);
      }
    }
    free(line);
    from_child = out;
    if (!ready || !ref) {
      failure = "the holder did not start";
      return;
    }
    rt = bench_runtime(bench_node_workers(0));
    requester = bench_loopback_node(*rt);
    serve_blob_transfer(requester, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
    timings = installed_blob_engine(*requester)->record_timings();
    const testing::HolderReady r = *ready;
    auto node = requester;
    auto connected = rt->block_on([node, r]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      co_return co_await node->connect_via(PeerAddr::udp(r.addr), r.noise_key, r.node_id);
    });
    if (!connected.ok() || !connected->ok()) {
      failure = "cannot connect to the holder";
      return;
    }
    holder_id = r.node_id;
    this->ready = r;
#else
    failure = "the holder program was not built (tests are off)";
#endif
  }
  // Ends the holder process: it stops when its input closes; a stuck one
  // is killed.
  void stop_process() {
    if (to_child >= 0) close(to_child);
    to_child = -1;
    if (pid > 0) {
      for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          return;
        }
        usleep(10'000);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The medians of the holder's replies since the last ask.
  std::optional<testing::HolderTimings> holder_timings() {
    if (to_child < 0 || !from_child) return std::nullopt;
    static const char kAsk[] = "timings\n";
    if (write(to_child, kAsk, sizeof kAsk - 1) != static_cast<ssize_t>(sizeof kAsk - 1)) return std::nullopt;
    char* line = nullptr;
    size_t cap = 0;
    std::optional<testing::HolderTimings> out;
    if (getline(&line, &cap, from_child) > 0) out = testing::parse_holder_timings(line);
    free(line);
    return out;
  }
  bool ok() const { return failure.empty(); }
  std::vector<ByteArray<32>> chunk_hashes() const {
    std::vector<ByteArray<32>> out;
    if (const auto* m = ref->get<ManifestBlobRef>()) {
      for (const ChunkRef& c : m->chunks) out.push_back(c.hash);
    } else if (const auto* s = ref->get<SmallBlobRef>()) {
      out.push_back(s->hash);
    }
    return out;
  }
};

// Made on first use and never destroyed (the program ends with
// quick_exit); the holder process is stopped by an at_quick_exit handler,
// registered after the blob file's, so it runs before the file goes.
Holder& holder() {
  static Holder* h = new Holder();
  static const bool kCleanup = [] {
    std::at_quick_exit([] { h->stop_process(); });
    return true;
  }();
  (void)kCleanup;
  return *h;
}

// iperf3's goodput in bytes per second for kBlobSize over loopback TCP: a
// server for one test on a free port, then a client sending that many
// bytes; nothing when iperf3 is missing or fails.
std::optional<double> iperf3_goodput(bool& installed) {
  const std::string port = std::to_string(free_tcp_port());
  std::vector<std::string> server_args = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", port};
  pid_t server = -1;
  const int rc = spawn_quiet(server_args, true, server);
  installed = rc != ENOENT;
  if (rc != 0) return std::nullopt;

  std::optional<double> goodput;
  for (int attempt = 0; attempt < 50 && !goodput; ++attempt) {
    usleep(20'000);  // the server binds its port
    const std::string cmd = "iperf3 -c 127.0.0.1 -p " + port + " -n " + std::to_string(kBlobSize) + " -J 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) break;
    std::string json;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) json.append(buf, n);
    const int status = pclose(p);
    if (status != 0) continue;
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto& received = doc["end"]["sum_received"];
    if (received.is_object() && received["bits_per_second"].is_number()) {
      goodput = received["bits_per_second"].get<double>() / 8.0;
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return goodput;
}

// iperf3's goodput around a run: this machine's speed swings within
// minutes, so a baseline taken once at start could describe another phase
// than the run's. The geometric mean of a run before and one after; one
// alone when the other failed.
struct Iperf3Around {
  std::optional<double> before, after;
  std::optional<double> goodput() const {
    if (before && after) return std::sqrt(*before * *after);
    return before ? before : after;
  }
};

// Where a chunk's time went, each the median over the run's chunks, in
// milliseconds: on the requester the window round trips (the grant out, the
// next slices in: each wait between receive batches, and their count),
// opening and routing the packets of a batch, reassembly and the hash; on
// the holder opening and verifying the chunk file, reading the slices,
// sealing and sending, and waiting for window.
void report_chunk_split(benchmark::State& state, Holder& h) {
  const std::vector<FetchTiming> fetches = h.timings->take_fetches();
  if (!fetches.empty()) {
    std::vector<double> each;
    for (const FetchTiming& f : fetches) {
      if (f.round_trips > 0) each.push_back(testing::holder_ms(f.round_trip) / f.round_trips);
    }
    std::sort(each.begin(), each.end());
    const FetchTiming m = median_of(fetches);
    state.counters["rtt_ms"] = testing::holder_ms(m.round_trip);
    state.counters["rtts"] = m.round_trips;
    if (!each.empty()) state.counters["rtt_each_ms"] = each[each.size() / 2];
    state.counters["req_open_ms"] = testing::holder_ms(m.open);
    state.counters["req_reassembly_ms"] = testing::holder_ms(m.reassembly);
    state.counters["req_hash_ms"] = testing::holder_ms(m.hash);
  }
  if (const std::optional<testing::HolderTimings> t = h.holder_timings(); t && t->replies > 0) {
    state.counters["holder_open_ms"] = t->open_ms;
    state.counters["holder_read_ms"] = t->read_ms;
    state.counters["holder_send_ms"] = t->send_ms;
    state.counters["holder_wait_ms"] = t->wait_ms;
    state.counters["holder_waits"] = t->waits;
  }
}

// Every chunk of `ref` from `peer`, `window` in flight, verified and
// dropped; the bytes, each chunk's wait added to `chunk_ms` when given.
Result<uint64_t, BlobError> fetch_chunks(Runtime& rt, std::shared_ptr<ZoriNode> node, NodeId peer, BlobRef ref,
                                         size_t window, std::vector<double>* chunk_ms) {
  auto fetched = rt.block_on([node, peer, ref, window, chunk_ms]() -> asio::awaitable<Result<uint64_t, BlobError>> {
    BlobChunkStream chunks(node, peer, ref, window);
    uint64_t bytes = 0;
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      auto stepping = chunks.next();
      auto step = co_await std::move(stepping);
      if (!step) break;
      if (!step->ok()) co_return err(std::move(*step).error());
      if (chunk_ms) {
        chunk_ms->push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      }
      bytes += step->value().size();
      chunks.recycle(std::move(*step).value());
    }
    co_return bytes;
  });
  if (!fetched.ok()) return err(BlobError::backend("the fetch task failed: " + fetched.error().message));
  return std::move(fetched).value();
}

// The blob fetched chunk by chunk, verified and dropped; bytes per second
// and the ratio to iperf3 beside it. Arg: chunks in flight (1: a fetch as
// it was before it kept four).
void BM_FetchFromHolderProcess(benchmark::State& state) {
  Holder& h = holder();
  if (!h.ok()) {
    bench_skip(state, h.failure);
    return;
  }
  bool iperf_installed = true;
  Iperf3Around around;
  around.before = iperf3_goodput(iperf_installed);
  const double cpu_before = process_cpu_seconds(h.pid);
  const double own_cpu_before = process_cpu_seconds(getpid());
  const StreamControlStats& control = *h.requester->egress()->stream_control->stats;
  const uint64_t nacks_before = control.nack_packets.load();
  const uint64_t grants_before = control.window_packets.load();
  // Only this run's chunks in the splits below.
  (void)h.holder_timings();
  (void)h.timings->take_fetches();
  // Each chunk's time from asking to verified: its spread shows stalls
  // (a lost packet waits for its retransmission) apart from steady cost.
  std::vector<double> chunk_ms;
  double seconds = 0;
  const size_t window = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto fetched = fetch_chunks(*h.rt, h.requester, h.holder_id, *h.ref, window, &chunk_ms);
    seconds += Seconds(std::chrono::steady_clock::now() - start).count();
    if (!fetched.ok() || *fetched != kBlobSize) {
      state.SkipWithError("the fetch failed");
      return;
    }
  }
  std::string label = window == 1 ? "one chunk at a time" : std::to_string(window) + " chunks in flight";
  if (bench_node_workers(0) != 0) label += ", " + std::to_string(bench_node_workers(0)) + " workers per node";
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
  const double rate = static_cast<double>(state.iterations() * kBlobSize) / seconds;
  state.counters["MBps"] = rate / 1e6;
  const double gib = static_cast<double>(state.iterations() * kBlobSize) / (1 << 30);
  state.counters["grant_packets_per_GiB"] = static_cast<double>(control.window_packets.load() - grants_before) / gib;
  state.counters["nack_packets_per_GiB"] = static_cast<double>(control.nack_packets.load() - nacks_before) / gib;
  if (!chunk_ms.empty()) {
    std::sort(chunk_ms.begin(), chunk_ms.end());
    state.counters["chunk_ms_p50"] = chunk_ms[chunk_ms.size() / 2];
    state.counters["chunk_ms_p90"] = chunk_ms[chunk_ms.size() * 9 / 10];
    state.counters["chunk_ms_max"] = chunk_ms.back();
  }
  report_chunk_split(state, h);
  state.counters["holder_cpu_s_per_GiB"] = (process_cpu_seconds(h.pid) - cpu_before) / gib;
  // The requester node runs in this process; its main thread only waits.
  state.counters["requester_cpu_s_per_GiB"] = (process_cpu_seconds(getpid()) - own_cpu_before) / gib;
  if (iperf_installed) around.after = iperf3_goodput(iperf_installed);
  const std::optional<double> iperf = around.goodput();
  if (iperf) {
    state.counters["iperf3_MBps"] = *iperf / 1e6;
    if (around.before) state.counters["iperf3_before_MBps"] = *around.before / 1e6;
    if (around.after) state.counters["iperf3_after_MBps"] = *around.after / 1e6;
    state.counters["vs_iperf3"] = rate / *iperf;
  } else {
    state.SetLabel(iperf_installed ? "iperf3 failed" : "iperf3 not installed (scripts/setup installs it)");
  }
}
BENCHMARK(BM_FetchFromHolderProcess)
    ->Arg(int64_t{kChunksInFlight})
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The kernel's stock net.core.rmem_max: what a socket gets on a machine
// nobody tuned.
constexpr int kStockRmemMax = 212'992;

// The blob's first chunks (a quarter of it; two in a smoke run) as a
// reference of their own.
BlobRef leading_chunks(const BlobRef& ref, size_t count) {
  const auto* m = ref.get<ManifestBlobRef>();
  if (!m || m->chunks.size() <= count) return ref;
  ManifestBlobRef part = *m;
  part.chunks.resize(count);
  part.total_size = 0;
  for (const ChunkRef& c : part.chunks) part.total_size += c.size;
  return BlobRef{std::move(part)};
}

// Through the delay line, 10 ms each way (a 20 ms round trip): the blob's
// first 256 MiB fetched one chunk at a time, as a fetch did before it kept
// four in flight, and with four, in the same run, beside the bound one at a
// time can never pass (a 256,000-byte reply window a round trip). Arg 1:
// the requester's socket receive buffer as the engine raises it (up to
// net.core.rmem_max); 0: cut to the kernel's stock maximum, as on a machine
// where nobody raised it.
void BM_FetchOverLongLink(benchmark::State& state) {
  Holder& h = holder();
  if (!h.ok()) {
    bench_skip(state, h.failure);
    return;
  }
  constexpr auto kOneWay = std::chrono::milliseconds(10);
  DelayLine line(h.ready.addr, kOneWay);
  if (!line.ok()) {
    state.SkipWithError("cannot open the delay line");
    return;
  }
  // A requester of its own: the holder sees it at the delay line's address.
  auto node = bench_loopback_node(*h.rt);
  serve_blob_transfer(node, std::make_shared<ZoriBlobStore>("far", Hulvo{}));
  const bool stock = state.range(0) == 0;
  if (stock) {
    const int fd = node->transport()->native_handle();
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStockRmemMax, sizeof kStockRmemMax);
  }
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  (void)::getsockopt(node->transport()->native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  const testing::HolderReady r = h.ready;
  const SocketAddr via = line.addr();
  auto connected = h.rt->block_on([node, r, via]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await node->connect_via(PeerAddr::udp(via), r.noise_key, r.node_id);
  });
  if (!connected.ok() || !connected->ok()) {
    state.SkipWithError("cannot connect through the delay line");
    return;
  }
  const BlobRef part = leading_chunks(*h.ref, full_or_smoke(size_t{64}, size_t{2}));
  const uint64_t bytes = declared_size(part);
  double one = 0, four = 0;
  for (auto _ : state) {
    for (size_t window : {size_t{1}, kChunksInFlight}) {
      const auto start = std::chrono::steady_clock::now();
      auto fetched = fetch_chunks(*h.rt, node, r.node_id, part, window, nullptr);
      (window == 1 ? one : four) += Seconds(std::chrono::steady_clock::now() - start).count();
      if (!fetched.ok() || *fetched != bytes) {
        state.SkipWithError(("the fetch failed: " + (fetched.ok() ? std::string("short") : fetched.error().message()))
                                .c_str());
        return;
      }
    }
  }
  const double total = static_cast<double>(state.iterations() * bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
  state.counters["one_MBps"] = total / one / 1e6;
  state.counters["four_MBps"] = total / four / 1e6;
  state.counters["four_vs_one"] = one / four;
  state.counters["one_bound_MBps"] = 256'000 / 0.020 / 1e6;
  state.counters["rcvbuf_bytes"] = rcvbuf;  // as Linux reports it: twice what was set
  state.counters["line_drops"] = static_cast<double>(line.dropped());
  state.SetLabel(stock ? "receive buffer at the stock rmem_max" : "receive buffer as raised");
}
BENCHMARK(BM_FetchOverLongLink)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs argv to its end; its exit status and peak resident size in MiB.
std::optional<std::pair<int, double>> run_for_peak(const std::vector<std::string>& args) {
  pid_t pid = -1;
  const int rc = spawn_quiet(args, false, pid);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return std::make_pair(code, static_cast<double>(usage.ru_maxrss) / 1024.0);
}

std::vector<std::string> attach_args(const testing::HolderReady& r) {
  std::string psk_hex;
  for (int i = 0; i < 32; ++i) psk_hex += "5a";
  return {"--node-addr", r.addr.to_string(), "--node-pubkey", hex_encode(r.noise_key), "--node-id",
          std::to_string(r.node_id), "--psk-hex", psk_hex};
}

// The peak resident memory of a `transfer recv-blob` process fetching the
// whole blob from the holder, and its rate: what a user's machine spends.
void BM_RecvBlobProcessPeakMemory(benchmark::State& state) {
  Holder& h = holder();
  if (!h.ok()) {
    bench_skip(state, h.failure);
    return;
  }
  const std::string out = blob_file().dir + "/received";
  double peak = 0, seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {zev_edev_path(), "transfer", "recv-blob", "--blob-ref", hex_encode(h.ref->encode()),
                                     "--out", out};
    for (auto& a : attach_args(h.ready)) args.push_back(a);
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_for_peak(args);
    seconds += Seconds(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    std::filesystem::remove(out, ec);
    if (!ran || ran->first != 0) {
      state.SkipWithError("recv-blob failed");
      return;
    }
    peak = std::max(peak, ran->second);
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["MBps"] = static_cast<double>(state.iterations() * kBlobSize) / seconds / 1e6;
}
BENCHMARK(BM_RecvBlobProcessPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tree published with send-dir into a store a second holder serves, and
// the peak resident memory of a `transfer recv-dir` process fetching it:
// files of 24 MiB (several chunks each, fetched at once) beside many small
// ones.
void BM_RecvDirProcessPeakMemory(benchmark::State& state) {
#ifdef ZEV_HAVE_BLOB_HOLDER
  const std::string dir = scratch_dir();
  const std::string src = dir + "/src";
  std::filesystem::create_directories(src);
  const size_t big_files = full_or_smoke(size_t{8}, size_t{1});
  const size_t big_size = full_or_smoke(size_t{24} << 20, kChunkSize + 1);
  const size_t small_files = full_or_smoke(size_t{400}, size_t{4});
  Bytes piece(size_t{1} << 20);
  for (size_t f = 0; f < big_files + small_files; ++f) {
    const size_t size = f < big_files ? big_size : 1000 + f * 37;
    std::ofstream out(src + "/f" + std::to_string(f), std::ios::binary);
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(piece.size(), size - done);
      for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((done + i) * 29 + f + ((done + i) >> 12));
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const std::optional<std::string> sent =
      capture_output({zev_edev_path(), "transfer", "send-dir", src, "--store", dir + "/store", "--output", "json"});
  const auto doc = sent ? nlohmann::json::parse(*sent, nullptr, false) : nlohmann::json();
  if (!sent || doc.is_discarded() || !doc["remote_ref"].is_string()) {
    cleanup();
    state.SkipWithError("send-dir failed");
    return;
  }
  std::string psk_hex;
  for (int i = 0; i < 32; ++i) psk_hex += "5a";
  std::optional<PipedChild> child = spawn_piped({blob_holder_path(), "--store", dir + "/store", "--psk", psk_hex});
  std::optional<testing::HolderReady> ready;
  if (child) {
    char* line = nullptr;
    size_t cap = 0;
    while (!ready && getline(&line, &cap, child->from_child) > 0) ready = testing::parse_holder_ready(line);
    free(line);
  }
  auto stop_holder = [&] {
    if (!child) return;
    close(child->to_child);
    kill(child->pid, SIGTERM);
    waitpid(child->pid, nullptr, 0);
    fclose(child->from_child);
  };
  if (!ready) {
    stop_holder();
    cleanup();
    state.SkipWithError("the directory's holder did not start");
    return;
  }
  double peak = 0, seconds = 0;
  const uint64_t bytes = big_files * big_size + [&] {
    uint64_t n = 0;
    for (size_t f = big_files; f < big_files + small_files; ++f) n += 1000 + f * 37;
    return n;
  }();
  for (auto _ : state) {
    std::vector<std::string> args = {zev_edev_path(), "transfer", "recv-dir", "--remote-ref",
                                     doc["remote_ref"].get<std::string>(), "--out", dir + "/got"};
    for (auto& a : attach_args(*ready)) args.push_back(a);
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_for_peak(args);
    seconds += Seconds(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    std::filesystem::remove_all(dir + "/got", ec);
    if (!ran || ran->first != 0) {
      stop_holder();
      cleanup();
      state.SkipWithError("recv-dir failed");
      return;
    }
    peak = std::max(peak, ran->second);
  }
  stop_holder();
  cleanup();
  state.counters["peak_rss_MiB"] = peak;
  state.counters["MBps"] = static_cast<double>(state.iterations() * bytes) / seconds / 1e6;
  state.counters["files"] = static_cast<double>(big_files + small_files);
#else
  bench_skip(state, "the holder program was not built (tests are off)");
#endif
}
BENCHMARK(BM_RecvDirProcessPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 16 chunk fetches in flight at once over every chunk of the blob: the
// holder's CPU time and its peak resident memory.
void BM_HolderSixteenFetches(benchmark::State& state) {
  Holder& h = holder();
  if (!h.ok()) {
    bench_skip(state, h.failure);
    return;
  }
  const std::vector<ByteArray<32>> hashes = h.chunk_hashes();
  const double cpu_before = process_cpu_seconds(h.pid);
  std::atomic<bool> failed{false};
  std::string first_failure;
  std::mutex failure_mu;
  auto failures = std::make_shared<std::atomic<uint64_t>>(0);
  for (auto _ : state) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    std::vector<JoinHandle<void>> workers;
    for (int w = 0; w < 16; ++w) {
      auto node = h.requester;
      const NodeId peer = h.holder_id;
      workers.push_back(spawn(*h.rt, [node, peer, hashes, next, failures, &failed, &first_failure, &failure_mu]() -> asio::awaitable<void> {
        for (size_t i = next->fetch_add(1); i < hashes.size(); i = next->fetch_add(1)) {
          auto fetching = blob_transfer_control(node, peer, hashes[i]);
          auto got = co_await std::move(fetching);
          if (!got.ok()) {
            failures->fetch_add(1);
            if (!failed.exchange(true)) {
              std::lock_guard lock(failure_mu);
              first_failure = got.error().message();
            }
          }
        }
      }));
    }
    for (auto& w : workers) (void)w.blocking_join();
  }
  // Failed fetches are counted and the first one's text shown: the
  // holder's figures still say what serving 16 at once costs.
  state.counters["failed_fetches"] = static_cast<double>(failures->load());
  if (failed) state.SetLabel("first failure: " + first_failure);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
  state.counters["holder_cpu_s"] = process_cpu_seconds(h.pid) - cpu_before;
  state.counters["holder_rss_MiB"] = process_mib(h.pid, "VmRSS");
  state.counters["holder_peak_rss_MiB"] = process_mib(h.pid, "VmHWM");
}
BENCHMARK(BM_HolderSixteenFetches)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// b3sum --num-threads 1 over `path`, output discarded: 0, ENOENT when it
// is not installed, else another error.
int run_b3sum_once(const std::string& path) {
  std::vector<std::string> args = {"b3sum", "--num-threads", "1", path};
  pid_t pid = -1;
  const int rc = spawn_quiet(args, true, pid, /*keep_stderr=*/true);
  if (rc != 0) return rc;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// BLAKE3 over the blob's file in one thread, and b3sum --num-threads 1 on
// it: the ratio of our rate to b3sum's.
void BM_HashFileBesideB3sum(benchmark::State& state) {
  BlobFile& f = blob_file();
  if (!f.ok) {
    state.SkipWithError("cannot write the blob file");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Mapped m(f.path);
    auto start = std::chrono::steady_clock::now();
    auto digest = blake3(m.span());
    benchmark::DoNotOptimize(digest);
    ours += Seconds(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    const int rc = run_b3sum_once(f.path);
    if (rc == ENOENT) {
      bench_skip(state, "b3sum is not installed (scripts/setup installs it)");
      return;
    }
    if (rc != 0) {
      state.SkipWithError("b3sum failed");
      return;
    }
    theirs += Seconds(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
  state.counters["ours_MBps"] = static_cast<double>(state.iterations() * kBlobSize) / ours / 1e6;
  state.counters["b3sum_MBps"] = static_cast<double>(state.iterations() * kBlobSize) / theirs / 1e6;
  state.counters["vs_b3sum"] = theirs / ours;
}
BENCHMARK(BM_HashFileBesideB3sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The blob into a store on disk: arg 0 a fresh store each time, arg 1 the
// same store again (every chunk already present).
void BM_StoreBlob(benchmark::State& state) {
  BlobFile& f = blob_file();
  if (!f.ok) {
    state.SkipWithError("cannot write the blob file");
    return;
  }
  const bool repeated = state.range(0) == 1;
  Mapped m(f.path);
  auto plan = plan_payload_chunks(m.span());
  if (!plan.ok()) {
    state.SkipWithError("no chunk plan");
    return;
  }
  const BlobRef ref = build_blob_ref(std::move(plan).value(), "bench://blob").value();
  auto rt = bench_runtime(4);
  double seconds = 0;
  std::string dir;
  std::shared_ptr<ZoriBlobStore> store;
  auto fresh_store = [&] {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    dir = scratch_dir();
    Hulvo hulvo;
    hulvo.with_persistent_dir(dir).with_runtime(*rt);
    store = std::make_shared<ZoriBlobStore>("bench", std::move(hulvo));
    store->with_persistent_chunks(true);
  };
  auto store_once = [&]() -> bool {
    auto s = store;
    const ByteSpan payload = m.span();
    auto r = rt->block_on([s, ref, payload]() -> asio::awaitable<Status<BlobError>> {
      auto storing = s->store(ref, payload);
      co_return co_await std::move(storing);
    });
    return r.ok() && r->ok();
  };
  fresh_store();
  if (repeated && !store_once()) {
    state.SkipWithError("store failed");
    return;
  }
  for (auto _ : state) {
    if (!repeated) {
      state.PauseTiming();
      fresh_store();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    if (!store_once()) {
      state.SkipWithError("store failed");
      break;
    }
    seconds += Seconds(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
  state.counters["MBps"] = static_cast<double>(state.iterations() * kBlobSize) / seconds / 1e6;
  store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetLabel(repeated ? "repeated" : "fresh");
}
BENCHMARK(BM_StoreBlob)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a holder does before and while sending a chunk whose file it does
// not have open, per chunk: first arg 0 the whole chunk file opened into
// memory and verified (read_local), 1 the chunk verified through one buffer
// and read again a send at a time into a slab (open_local); second arg the
// chunk size (a whole chunk, or a small file's). Chunk files in a fresh
// store each round, so none is open.
void BM_HolderChunkRead(benchmark::State& state) {
  BlobFile& f = blob_file();
  if (!f.ok) {
    state.SkipWithError("cannot write the blob file");
    return;
  }
  const bool pieces = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  const size_t chunks = std::min<size_t>(16, kBlobSize / size);
  Mapped m(f.path);
  auto rt = bench_runtime(2);
  const std::string dir = scratch_dir();
  auto open_store = [&] {
    Hulvo hulvo;
    hulvo.with_persistent_dir(dir).with_runtime(*rt);
    auto store = std::make_shared<ZoriBlobStore>("bench", std::move(hulvo));
    store->with_persistent_chunks(true);
    return store;
  };
  std::vector<ByteArray<32>> hashes;
  {
    auto store = open_store();
    for (size_t i = 0; i < chunks; ++i) {
      const ByteSpan piece = m.span().subspan(i * size, size);
      hashes.push_back(blake3(piece));
      const ByteArray<32> hash = hashes.back();
      HulvoBytes bytes(Bytes(piece.begin(), piece.end()));
      auto r = rt->block_on([store, hash, bytes]() -> asio::awaitable<Status<BlobError>> {
        auto storing = store->store_chunk(hash, bytes);
        co_return co_await std::move(storing);
      });
      if (!r.ok() || !r->ok()) {
        state.SkipWithError("store failed");
        return;
      }
    }
  }
  double seconds = 0;
  size_t read = 0;
  for (auto _ : state) {
    auto store = open_store();
    const auto start = std::chrono::steady_clock::now();
    for (const ByteArray<32>& hash : hashes) {
      if (!pieces) {
        auto got = store->read_local(hash);
        if (!got.ok()) {
          state.SkipWithError(got.error().message().c_str());
          return;
        }
        benchmark::DoNotOptimize(got->data());
        continue;
      }
      auto chunk = store->open_local(hash);
      if (!chunk.ok()) {
        state.SkipWithError(chunk.error().message().c_str());
        return;
      }
      // As the holder does: a send's slices (32 of 8000 bytes) a region.
      SlabWriter slab(4 * 256'000);
      for (uint64_t off = 0; off < chunk->size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(256'000, chunk->size() - off));
        uint8_t* at = slab.begin_region(n);
        if (!chunk->read(off, MutableByteSpan(at, n)).ok()) {
          state.SkipWithError("chunk read failed");
          return;
        }
        benchmark::DoNotOptimize(slab.split());
        off += n;
      }
    }
    seconds += Seconds(std::chrono::steady_clock::now() - start).count();
    read += hashes.size();
  }
  state.counters["ms_per_chunk"] = seconds * 1e3 / static_cast<double>(read);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetLabel(pieces ? "open_local, a send at a time" : "read_local, whole file");
}
BENCHMARK(BM_HolderChunkRead)
    ->Args({0, int64_t{kChunkSize}})
    ->Args({1, int64_t{kChunkSize}})
    ->Args({0, 16'384})
    ->Args({1, 16'384})
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev

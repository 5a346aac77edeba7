// The transfer command as a process on loopback, each beside a baseline in
// the same run: recv-blob of 1 GiB into tmpfs beside iperf3 sending as
// many bytes; recv-dir of 10,000 files of 1-64 KiB beside rsync pulling
// the same tree from an rsync daemon started here (plain and --fsync);
// recv-blob of the same through a 20 ms round trip of our own;
// send-blob and send-dir of 1 GiB beside b3sum --num-threads 1; staging
// (send-blob --store of 1 GiB, send-dir --store of the tree) beside
// rsync --fsync copying the same into a fresh directory.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/delay_line.h"
#include "platform/hex.h"
#include "tests/support/programs/blob_holder_lines.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace zev {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

const uint64_t kBlobSize = full_or_smoke(uint64_t{1} << 30, uint64_t{4} << 20);
// Staging lets go of each chunk file once the store's cache drops it, so
// 10,000 files stay far inside a 20,000 descriptor limit. Staging them
// takes minutes on a busy disk: about eleven fsyncs per chunk file.
const int kDirFiles = full_or_smoke(10'000, 50);
constexpr const char* kPskHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

std::string make_scratch(const char* base) {
  std::string tmpl = std::string(base) + "/zev-xfer-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove_all(p, ec);
}

// A pattern that differs in every 4 KiB block, so nothing is a hole.
bool write_pattern(const std::string& path, uint64_t size, uint32_t seed) {
  std::ofstream f(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  uint64_t done = 0;
  while (done < size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = done + i;
      piece[i] = static_cast<char>(at * 31 + (at >> 12) + seed);
    }
    f.write(piece.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(f);
}

// Runs argv (a path or a name on PATH) with its output to /dev/null or
// captured; the exit status, -1 when it could not start, ENOENT's 127 when
// the program is missing.
int run_program(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto argv = exec_argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) close(pipe_fds[1]);
  if (rc != 0) {
    if (out) close(pipe_fds[0]);
    return rc == ENOENT ? 127 : -1;
  }
  if (out) {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds `args` took, or nothing when it failed.
std::optional<double> timed(const std::vector<std::string>& args, std::string* out = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  if (run_program(args, out) != 0) return std::nullopt;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> zev(std::vector<std::string> args) {
  args.insert(args.begin(), zev_edev_path());
  return args;
}

// The scratch data every benchmark here shares: a 1 GiB file, a tree of
// small files, both staged into one store; a holder serving that store.
// Made on first use, removed at exit (the program ends with quick_exit).
struct Fixture {
  std::string dir = make_scratch("/tmp");
  std::string blob = dir + "/blob";
  std::string tree = dir + "/tree";
  std::string store = dir + "/store";
  std::string blob_ref;
  std::string tree_ref;
  uint64_t tree_bytes = 0;
  pid_t holder = -1;
  int holder_in = -1;
  testing::HolderReady ready;
  std::string failure;

  Fixture() {
    if (dir.empty()) {
      failure = "no scratch directory";
      return;
    }
    // The command reads a profile under HOME: an empty one of its own.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (!write_pattern(blob, kBlobSize, 1)) {
      failure = "cannot write the blob file";
      return;
    }
    fs::create_directories(tree);
    for (int i = 0; i < kDirFiles; ++i) {
      const std::string sub = tree + "/d" + std::to_string(i % 100);
      fs::create_directories(sub);
      const uint64_t size = 1024 + (static_cast<uint64_t>(i) * 7919) % (63 * 1024);
      write_pattern(sub + "/f" + std::to_string(i), size, static_cast<uint32_t>(i));
      tree_bytes += size;
    }
    std::string out;
    if (run_program(zev({"transfer", "send-blob", blob, "--store", store, "--output", "json"}), &out) != 0) {
      failure = "send-blob --store failed";
      return;
    }
    blob_ref = nlohmann::json::parse(out, nullptr, false).value("blob_ref", "");
    out.clear();
    if (run_program(zev({"transfer", "send-dir", tree, "--store", store, "--output", "json"}), &out) != 0) {
      failure = "send-dir --store failed";
      return;
    }
    tree_ref = nlohmann::json::parse(out, nullptr, false).value("remote_ref", "");
    start_holder();
  }

  void start_holder() {
#ifdef ZEV_HAVE_BLOB_HOLDER
    std::vector<std::string> args = {blob_holder_path(), "--store", store, "--psk", kPskHex};
    std::optional<PipedChild> child = spawn_piped(args);
    if (!child) {
      failure = "cannot start the holder";
      return;
    }
    holder = child->pid;
    holder_in = child->to_child;
    FILE* out = child->from_child;
    char* line = nullptr;
    size_t cap = 0;
    std::optional<testing::HolderReady> r;
    while (!r && getline(&line, &cap, out) > 0) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      r = testing::parse_holder_ready(text);
    }
    free(line);
    fclose(out);
    if (!r) {
      failure = "the holder did not start";
      return;
    }
    ready = *r;
#else
    failure = "the holder program was not built (tests are off)";
#endif
  }

  std::vector<std::string> attach() const {
    return {"--node-addr", ready.addr.to_string(), "--node-pubkey", hex_encode(ready.noise_key), "--node-id",
            std::to_string(ready.node_id), "--psk-hex", kPskHex, "--output", "json"};
  }

  // The holder stops when its input closes; a stuck one is killed.
  void stop() {
    if (holder_in >= 0) close(holder_in);
    holder_in = -1;
    if (holder > 0) {
      for (int i = 0; i < 500 && waitpid(holder, nullptr, WNOHANG) != holder; ++i) usleep(10'000);
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      holder = -1;
    }
    remove_quietly(dir);
  }
  bool ok() const { return failure.empty(); }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  static const bool kCleanup = [] {
    std::at_quick_exit([] { f->stop(); });
    return true;
  }();
  (void)kCleanup;
  return *f;
}

// iperf3's seconds to send `bytes` over loopback TCP; nothing when it is
// missing or fails.
std::optional<double> iperf3_seconds(uint64_t bytes) {
  const std::string port = std::to_string(free_tcp_port());
  std::vector<std::string> server_args = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", port};
  pid_t server = -1;
  const int rc = spawn_quiet(server_args, true, server);
  if (rc != 0) return std::nullopt;
  std::optional<double> secs;
  for (int attempt = 0; attempt < 50 && !secs; ++attempt) {
    usleep(20'000);  // the server binds its port
    std::string json;
    if (run_program({"iperf3", "-c", "127.0.0.1", "-p", port, "-n", std::to_string(bytes), "-J"}, &json) != 0) {
      continue;
    }
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto& received = doc["end"]["sum_received"];
    if (received.is_object() && received["seconds"].is_number()) secs = received["seconds"].get<double>();
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return secs;
}

// recv-blob of the blob into tmpfs, and iperf3 sending as many bytes.
void BM_RecvBlobBesideIperf3(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok()) {
    bench_skip(state, f.failure);
    return;
  }
  const std::string shm = make_scratch("/dev/shm");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::vector<std::string> args = zev({"transfer", "recv-blob", "--blob-ref", f.blob_ref, "--out",
                                                shm + "/blob"});
    for (auto& a : f.attach()) args.push_back(a);
    auto secs = timed(args);
    remove_quietly(shm + "/blob");
    if (!secs) {
      state.SkipWithError("recv-blob failed");
      break;
    }
    ours += *secs;
    auto base = iperf3_seconds(kBlobSize);
    if (!base) {
      bench_skip(state, "iperf3 is missing or failed (scripts/setup installs it)");
      break;
    }
    theirs += *base;
  }
  remove_quietly(shm);
  if (ours <= 0 || theirs <= 0) return;
  state.counters["MBps"] = static_cast<double>(state.iterations() * kBlobSize) / ours / 1e6;
  state.counters["iperf3_MBps"] = static_cast<double>(state.iterations() * kBlobSize) / theirs / 1e6;
  state.counters["vs_iperf3"] = theirs / ours;
}
BENCHMARK(BM_RecvBlobBesideIperf3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// recv-blob of the blob into tmpfs through a delay line of our own, 10 ms
// each way (a 20 ms round trip), beside the bound a fetch with one chunk in
// flight can never pass (a 256,000-byte reply window a round trip). With
// $ZEV_EDEV and $ZEV_BLOB_HOLDER naming another build, the same harness
// measures that build's requester and holder.
void BM_RecvBlobOverLongLink(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok()) {
    bench_skip(state, f.failure);
    return;
  }
  DelayLine line(f.ready.addr, std::chrono::milliseconds(10));
  if (!line.ok()) {
    state.SkipWithError("cannot open the delay line");
    return;
  }
  const std::string shm = make_scratch("/dev/shm");
  double ours = 0;
  for (auto _ : state) {
    std::vector<std::string> args = zev({"transfer", "recv-blob", "--blob-ref", f.blob_ref, "--out",
                                         shm + "/blob", "--node-addr", line.addr().to_string()});
    // The holder's key and id as usual; its address is the line's.
    std::vector<std::string> attach = f.attach();
    for (size_t i = 0; i < attach.size(); ++i) {
      if (attach[i] == "--node-addr") {
        ++i;
        continue;
      }
      args.push_back(attach[i]);
    }
    auto secs = timed(args);
    remove_quietly(shm + "/blob");
    if (!secs) {
      state.SkipWithError("recv-blob through the delay line failed");
      break;
    }
    ours += *secs;
  }
  remove_quietly(shm);
  if (ours <= 0) return;
  const double rate = static_cast<double>(state.iterations() * kBlobSize) / ours / 1e6;
  state.counters["MBps"] = rate;
  state.counters["one_chunk_bound_MBps"] = 256'000 / 0.020 / 1e6;
  state.counters["vs_one_chunk_bound"] = rate / (256'000 / 0.020 / 1e6);
  state.counters["line_drops"] = static_cast<double>(line.dropped());
}
BENCHMARK(BM_RecvBlobOverLongLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An rsync daemon serving the tree read-only on a free loopback port.
struct RsyncDaemon {
  pid_t pid = -1;
  std::string port;
  bool start(const std::string& dir, const std::string& tree) {
    port = std::to_string(free_tcp_port());
    const std::string conf = dir + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\n[tree]\npath = " << tree << "\nread only = yes\n";
    std::vector<std::string> args = {"rsync",   "--daemon", "--no-detach", "--address=127.0.0.1",
                                     "--port=" + port, "--config=" + conf};
    const int rc = spawn_quiet(args, true, pid);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    // Listening once a listing answers.
    for (int i = 0; i < 250; ++i) {
      if (run_program({"rsync", "rsync://127.0.0.1:" + port + "/"}) == 0) return true;
      usleep(20'000);
    }
    return false;
  }
  ~RsyncDaemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// recv-dir of the tree, and rsync pulling it: arg 0 plain, arg 1 with
// rsync's --fsync (recv-dir always syncs before its rename).
void BM_RecvDirBesideRsync(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok()) {
    bench_skip(state, f.failure);
    return;
  }
  const bool fsync = state.range(0) == 1;
  RsyncDaemon daemon;
  if (!daemon.start(f.dir, f.tree)) {
    bench_skip(state, "rsync is missing or its daemon did not start (scripts/setup installs it)");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const std::string out = f.dir + "/got";
    std::vector<std::string> args = zev({"transfer", "recv-dir", "--remote-ref", f.tree_ref, "--out", out});
    for (auto& a : f.attach()) args.push_back(a);
    auto secs = timed(args);
    remove_quietly(out);
    if (!secs) {
      state.SkipWithError("recv-dir failed");
      break;
    }
    ours += *secs;
    std::vector<std::string> rs = {"rsync", "-a"};
    if (fsync) rs.push_back("--fsync");
    rs.push_back("rsync://127.0.0.1:" + daemon.port + "/tree/");
    rs.push_back(out + "/");
    auto base = timed(rs);
    remove_quietly(out);
    if (!base) {
      state.SkipWithError("rsync failed");
      break;
    }
    theirs += *base;
  }
  if (ours <= 0 || theirs <= 0) return;
  state.counters["files_per_s"] = static_cast<double>(state.iterations() * kDirFiles) / ours;
  state.counters["rsync_files_per_s"] = static_cast<double>(state.iterations() * kDirFiles) / theirs;
  state.counters["vs_rsync"] = theirs / ours;
  state.SetLabel(fsync ? "rsync --fsync" : "rsync plain");
}
BENCHMARK(BM_RecvDirBesideRsync)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// send-blob (arg 0) or send-dir of a directory holding only the blob
// (arg 1), reference only, beside b3sum --num-threads 1 over the file.
void BM_SendBesideB3sum(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok()) {
    bench_skip(state, f.failure);
    return;
  }
  const bool dir = state.range(0) == 1;
  const std::string one = f.dir + "/one";
  if (dir && !fs::exists(one + "/blob")) {
    fs::create_directories(one);
    fs::create_hard_link(f.blob, one + "/blob");
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto secs = timed(zev({"transfer", dir ? "send-dir" : "send-blob", dir ? one : f.blob}));
    if (!secs) {
      state.SkipWithError("send failed");
      break;
    }
    ours += *secs;
    auto base = timed({"b3sum", "--num-threads", "1", f.blob});
    if (!base) {
      bench_skip(state, "b3sum is missing or failed (scripts/setup installs it)");
      break;
    }
    theirs += *base;
  }
  if (ours <= 0 || theirs <= 0) return;
  state.counters["MBps"] = static_cast<double>(state.iterations() * kBlobSize) / ours / 1e6;
  state.counters["b3sum_MBps"] = static_cast<double>(state.iterations() * kBlobSize) / theirs / 1e6;
  state.counters["vs_b3sum"] = theirs / ours;
  state.SetLabel(dir ? "send-dir" : "send-blob");
}
BENCHMARK(BM_SendBesideB3sum)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Staging into a fresh store: send-blob --store of the blob (arg 0) or
// send-dir --store of the tree (arg 1), beside rsync --fsync copying the
// same into a fresh directory on the same file system.
void BM_StageBesideRsyncFsync(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok()) {
    bench_skip(state, f.failure);
    return;
  }
  const bool dir = state.range(0) == 1;
  const std::string into = f.dir + "/staged";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    remove_quietly(into);
    auto secs = timed(zev({"transfer", dir ? "send-dir" : "send-blob", dir ? f.tree : f.blob, "--store", into}));
    remove_quietly(into);
    if (!secs) {
      state.SkipWithError("staging failed");
      break;
    }
    ours += *secs;
    fs::create_directories(into);
    auto base = timed({"rsync", "-a", "--fsync", dir ? f.tree : f.blob, into + "/"});
    remove_quietly(into);
    if (!base) {
      bench_skip(state, "rsync is missing or failed (scripts/setup installs it)");
      break;
    }
    theirs += *base;
  }
  if (ours <= 0 || theirs <= 0) return;
  if (dir) {
    state.counters["files_per_s"] = static_cast<double>(state.iterations() * kDirFiles) / ours;
    state.counters["rsync_files_per_s"] = static_cast<double>(state.iterations() * kDirFiles) / theirs;
  } else {
    state.counters["MBps"] = static_cast<double>(state.iterations() * kBlobSize) / ours / 1e6;
    state.counters["rsync_MBps"] = static_cast<double>(state.iterations() * kBlobSize) / theirs / 1e6;
  }
  state.counters["vs_rsync_fsync"] = theirs / ours;
  state.SetLabel(dir ? "send-dir --store" : "send-blob --store");
}
BENCHMARK(BM_StageBesideRsyncFsync)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev

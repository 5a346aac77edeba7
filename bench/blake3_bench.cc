// BLAKE3 throughput: in memory per code path, and over a 64 MiB file against
// the b3sum program (single-threaded and with all cores).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "bench/bench_smoke.h"
#include "platform/blake3.h"

// Measures BLAKE3 hashing in two ways: over memory buffers, once per size and supported
// instruction set, and over one shared file. The file is written on first use and then read both
// by the in-process hasher and by spawned b3sum processes, so their rates cover the same bytes. A
// benchmark whose file, program or instruction set is unavailable reports that through its state
// and gives up.
extern char** environ;

namespace zev {
namespace {

const size_t kFileSize = full_or_smoke(size_t{64} << 20, size_t{1} << 20);

Bytes pattern(size_t n) {
  Bytes b(n);
  // The period 251 is prime, so the pattern does not line up with power-of-two blocks: byte 1024
  // holds 1024 % 251 = 20, not 0 again.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

void BM_Blake3(benchmark::State& state) {
  const auto backend = static_cast<Blake3Backend>(state.range(1));
  // The backend is set outside any hasher object, so the earlier choice is put back after the loop
  // for benchmarks that run later.
  const Blake3Backend saved = blake3_backend();
  if (!blake3_set_backend(backend)) {
    bench_skip(state, "the CPU lacks this instruction set");
    return;
  }
  const Bytes in = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = blake3(in);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetLabel(std::string(blake3_backend_name(backend)));
  blake3_set_backend(saved);
}

void sizes_and_backends(benchmark::internal::Benchmark* b) {
  for (int64_t size : bench_sizes({64, 8 << 10, 1 << 20, int64_t{64} << 20})) {
    for (auto be : {Blake3Backend::Portable, Blake3Backend::Sse41, Blake3Backend::Avx2,
                    Blake3Backend::Avx512}) {
      // The pair is read back by position: range(0) is the size, range(1) the backend's enum
      // value.
      if (blake3_backend_supported(be)) b->Args({size, static_cast<int64_t>(be)});
    }
  }
}
BENCHMARK(BM_Blake3)->Apply(sizes_and_backends);

// The input file (64 MiB, 1 MiB in a smoke run), written once.
class TempFile {
 public:
  TempFile() : path_(dir_.dir + "/input") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const Bytes data = pattern(kFileSize);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      // A write may take fewer bytes than asked, so the next one resumes at this offset.
      done += static_cast<size_t>(n);
    }
    close(fd);
    // Stays false after a partial write, since the rates are computed from kFileSize and would be
    // wrong for a shorter file.
    ok_ = done == data.size();
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  // Removed at exit too: the program ends by quick_exit, past this static.
  BenchScratch dir_{"blake3"};
  // Must stay declared after dir_: members are initialized in declaration order, and this path is
  // built from dir_.dir.
  std::string path_;
  bool ok_ = false;
};

const TempFile& input_file() {
  static TempFile f;
  return f;
}

void BM_Blake3File(benchmark::State& state) {
  const TempFile& f = input_file();
  if (!f.ok()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  Bytes buf(size_t{1} << 20);
  for (auto _ : state) {
    const int fd = open(f.path().c_str(), O_RDONLY);
    Blake3 h;
    ssize_t n;
    // A full-size file takes 64 reads if each fills the 1 MiB buffer; a short read hashes just the
    // n bytes it returned.
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      h.update(ByteSpan(buf.data(), static_cast<size_t>(n)));
    }
    close(fd);
    auto out = h.finalize32();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Blake3File)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs b3sum on the file with stdout to /dev/null; the time includes starting
// the process, as it would for a user.
void run_b3sum(benchmark::State& state, std::vector<std::string> args) {
  const TempFile& f = input_file();
  if (!f.ok()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  args.insert(args.begin(), "b3sum");
  args.push_back(f.path());
  std::vector<char*> argv;
  // These pointers go into the strings of args, so args must not grow or change from here until
  // the last spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ);
    if (rc == ENOENT) {
      bench_skip(state, "b3sum is not installed (scripts/setup installs it)");
      break;
    }
    if (rc != 0) {
      state.SkipWithError("cannot run b3sum");
      break;
    }
    int status = 0;
    // Waiting inside the loop puts the child's whole run in the measured time and reaps it before
    // the next starts.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_B3sumOneThread(benchmark::State& state) { run_b3sum(state, {"--num-threads", "1"}); }
BENCHMARK(BM_B3sumOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_B3sumAllThreads(benchmark::State& state) { run_b3sum(state, {}); }
BENCHMARK(BM_B3sumAllThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev

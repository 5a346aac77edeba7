// Cost of a durable 4 KiB replacement against a plain buffered write of the
// same bytes (and a plain write followed by one fsync, for scale). The plain
// writes overwrite in place without O_TRUNC: on ext4 a truncate-and-rewrite
// makes close start writeback, which would blur the comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_scratch.h"
#include "platform/durable_write.h"
#include "platform/file_ops.h"
#include "platform/system_file_ops.h"

namespace {

const zev::Bytes& payload() {
  static const zev::Bytes kBytes(4096, 0x5a);
  return kBytes;
}

void BM_DurableWrite4K(benchmark::State& state) {
  zev::BenchScratch s{"durable-write"};
  zev::SystemFileOps ops;
  std::string target = s.dir + "/state";
  for (auto _ : state) {
    auto out = zev::durable_write_file(target, payload(), {}, ops);
    if (!out.published()) state.SkipWithError("durable write failed");
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_DurableWrite4K)->UseRealTime();

void plain_write(const std::string& path, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  zev::SystemFileOps ops;
  (void)zev::write_all(ops, fd, payload());
  if (sync) (void)zev::full_flush(ops, fd);
  ::close(fd);
}

void BM_PlainWrite4K(benchmark::State& state) {
  zev::BenchScratch s{"durable-write"};
  std::string target = s.dir + "/state";
  for (auto _ : state) plain_write(target, false);
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_PlainWrite4K)->UseRealTime();

void BM_PlainWriteFsync4K(benchmark::State& state) {
  zev::BenchScratch s{"durable-write"};
  std::string target = s.dir + "/state";
  for (auto _ : state) plain_write(target, true);
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_PlainWriteFsync4K)->UseRealTime();

}  // namespace

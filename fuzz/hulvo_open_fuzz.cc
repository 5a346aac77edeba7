// Opening a damaged Hulvo store: the input is the channel directory (a
// manifest, up to two generations of dat, idx and ts, or the old flat
// layout); the open resolves the generation and repairs what recovery may.
// What it returns must hold together: every heap entry inside dat, sequences
// increasing and leaving room for a next one, one stamp per entry.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/hulvo/disk.h"
#include "core/hulvo/index_entry.h"
#include "core/hulvo/live_buffer.h"
#include "fuzz/fuzz_support.h"
#include "platform/file_ops.h"

using namespace zev;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, ByteSpan b) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

const fs::path& scratch() {
  static const fs::path kPath = [] {
    const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    return fs::path(shm) / ("zev-hulvo-fuzz-" + std::to_string(::getpid()));
  }();
  return kPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t layout = in.u8();
  const fs::path store = scratch();
  std::error_code ec;
  fs::remove_all(store, ec);
  const fs::path ch = store / "ch";
  fs::create_directories(ch);
  if (layout & 1) put(ch / "manifest", in.part());
  if (layout & 2) put(ch / "manifest.tmp", in.part());
  const int generations = (layout >> 2) & 3;
  for (int g = 1; g <= generations; ++g) {
    const fs::path dir = ch / ("v000000000" + std::to_string(g));
    put(dir / "dat", in.part());
    put(dir / "idx", in.part());
    if (!(layout & 16)) put(dir / "ts", in.part());
  }
  if (layout & 32) {  // the flat layout an old store left
    put(ch / "dat", in.part());
    put(ch / "idx", in.part());
  }

  {
    auto r = open_disk_segment(default_file_ops(), store.string(), "ch", 0, 0, 1'000'000);
    if (r) {
    if (r->timestamps.size() != r->entries.size()) __builtin_trap();
    const uint64_t dat_size = r->dat ? r->dat->size() : 0;
    for (size_t i = 0; i < r->entries.size(); ++i) {
      const auto& e = r->entries[i];
      if (!e.is_inline() && e.end() > dat_size) __builtin_trap();
      if (i > 0 && e.seq <= r->entries[i - 1].seq) __builtin_trap();
      if (e.seq > kMaxSeq) __builtin_trap();
    }
    }
  }
  fs::remove_all(store, ec);
  return 0;
}

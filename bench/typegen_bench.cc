// Binding generation over a large snapshot (1,000 tools of 50 properties
// each, with nested objects, enums and references): rendering beside reading
// and schema-parsing the same descriptors, python3's json.load of the file,
// the whole `typegen generate` process with its peak RSS, and `typegen diff`
// of two such snapshots (10% of the tools changed) beside reading both; and
// live acquisition of 100 requested tools from a provider process on
// loopback beside the bare context build and handshake.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "cli/output/printer.h"
#include "cli/typegen/diff_report.h"
#include "cli/typegen/generate.h"
#include "cli/typegen/live.h"
#include "cli/typegen/schema_model.h"
#include "cli/typegen/snapshot.h"
#include "core/announce/tool_descriptor_json.h"
#include "platform/panic.h"
#include "platform/runtime.h"
#include "tests/support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace {

using namespace zev;

// One tool's input schema: 50 properties cycling through strings, integers,
// enums, arrays, nested objects and references to two definitions.
std::string bench_schema(size_t tool, bool changed) {
  std::string s = R"({"type":"object","$defs":{"Point":{"type":"object","properties":{"x":{"type":"number"},)"
                  R"("y":{"type":"number"}},"required":["x","y"]},"Mode":{"enum":["a","b","c"]}},"properties":{)";
  for (size_t p = 0; p < 50; ++p) {
    if (p > 0) s += ",";
    s += "\"p" + std::to_string(p) + "\":";
    switch (p % 6) {
      case 0: s += R"({"type":"string","description":"text"})"; break;
      case 1: s += changed && p == 1 ? R"({"type":"string"})" : R"({"type":"integer"})"; break;
      case 2: s += R"({"enum":["red","green","blue",1,null]})"; break;
      case 3: s += R"({"type":"array","items":{"$ref":"#/$defs/Point"}})"; break;
      case 4:
        s += R"({"type":"object","properties":{"inner":{"type":"object","properties":{"v":{"$ref":"#/$defs/Mode"}}},)"
             R"("n":{"type":["integer","null"]}},"required":["inner"]})";
        break;
      default: s += R"({"anyOf":[{"type":"string"},{"$ref":"#/$defs/Point"}]})"; break;
    }
  }
  s += R"(},"required":["p0","p1"]})";
  (void)tool;
  return s;
}

std::vector<ToolDescriptor> bench_tools(size_t count, bool changed) {
  std::vector<ToolDescriptor> out;
  for (size_t i = 0; i < count; ++i) {
    ToolDescriptor d;
    d.tool_id = "tool" + std::to_string(i) + ".run";
    d.name = "run";
    d.version = "1.0.0";
    d.tags = {"bench"};
    const bool this_changed = changed && i % 10 == 0;
    d.input_schema = bench_schema(i, this_changed);
    d.output_schema = R"({"type":"object","properties":{"ok":{"type":"boolean"}}})";
    out.push_back(std::move(d));
  }
  return out;
}

struct BenchFiles {
  std::string dir;
  std::string from;
  std::string to;
  uint64_t snapshot_bytes = 0;
};

const BenchFiles& bench_files() {
  static const BenchFiles kFiles = [] {
    BenchFiles f;
    char tmpl[] = "/tmp/typegen_bench.XXXXXX";
    f.dir = ::mkdtemp(tmpl);
    f.from = f.dir + "/from.json";
    f.to = f.dir + "/to.json";
    const size_t count = full_or_smoke<size_t>(1000, 10);
    TypegenSnapshot s;
    s.captured_at = "2026-01-01T00:00:00Z";
    s.descriptors = bench_tools(count, false);
    if (!write_typegen_snapshot_at(f.from, s).ok()) bug("write bench snapshot");
    s.descriptors = bench_tools(count, true);
    if (!write_typegen_snapshot_at(f.to, s).ok()) bug("write bench snapshot");
    f.snapshot_bytes = std::filesystem::file_size(f.from);
    // The files go when the program ends (it ends with quick_exit).
    std::at_quick_exit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_files().dir, ec);
    });
    return f;
  }();
  return kFiles;
}

// Runs a program to its end under /usr/bin/time, which forks it from a small
// process (a child spawned from this one would be charged this process's RSS
// as its peak); its peak RSS in KiB, or -1 when it failed.
long bench_run_rss(const std::vector<std::string>& command) {
  const std::string report = bench_files().dir + "/rss";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report};
  args.insert(args.end(), command.begin(), command.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = exec_argv(args);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long kib = -1;
  if (FILE* f = std::fopen(report.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
    std::fclose(f);
  }
  return kib;
}

void BM_TypegenReadAndParse(benchmark::State& state) {
  const BenchFiles& f = bench_files();
  for (auto _ : state) {
    auto snap = read_typegen_snapshot(f.from);
    if (!snap.ok()) return state.SkipWithError(snap.error().message.c_str());
    for (const ToolDescriptor& d : snap->descriptors) {
      benchmark::DoNotOptimize(parse_schema_document(*d.input_schema));
      benchmark::DoNotOptimize(parse_schema_document(*d.output_schema));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}
BENCHMARK(BM_TypegenReadAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypegenRead(benchmark::State& state) {
  const BenchFiles& f = bench_files();
  for (auto _ : state) benchmark::DoNotOptimize(read_typegen_snapshot(f.from));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}
BENCHMARK(BM_TypegenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rendering alone, from descriptors already read (each emitter parses the
// schemas it renders).
void BM_TypegenRender(benchmark::State& state) {
  const auto language = static_cast<TypegenLanguage>(state.range(0));
  auto snap = read_typegen_snapshot(bench_files().from);
  if (!snap.ok()) return state.SkipWithError(snap.error().message.c_str());
  uint64_t bytes = 0;
  for (auto _ : state) {
    SkippedTools skipped;
    auto files = render_bindings(language, snap->descriptors, GenerationSource{"bench", "now", 1}, skipped);
    if (!files.ok() || !skipped.tool_ids.empty()) return state.SkipWithError("render failed");
    bytes = 0;
    for (const GeneratedFile& g : *files) bytes += g.contents.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(to_string(language)));
}
BENCHMARK(BM_TypegenRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole command as a process: time and peak RSS beside the snapshot size.
void BM_TypegenGenerateProcess(benchmark::State& state) {
  const std::string zev = zev_edev_path();
  if (access(zev.c_str(), X_OK) != 0) return bench_skip(state, "build zev-edev next to the benchmarks");
  if (access("/usr/bin/time", X_OK) != 0) return bench_skip(state, "run scripts/setup (package time)");
  const auto language = static_cast<TypegenLanguage>(state.range(0));
  const BenchFiles& f = bench_files();
  const std::string out = f.dir + "/out_" + std::string(to_string(language));
  long rss = 0;
  for (auto _ : state) {
    // A first run each time: rewriting existing files costs the file system
    // more (a truncated file is flushed when it is closed).
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
    rss = bench_run_rss({zev, "typegen", "generate", "--from-snapshot", f.from, "--language",
                         std::string(to_string(language)), "--out", out});
    if (rss < 0) return state.SkipWithError("typegen generate failed");
  }
  uint64_t written = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) written += e.file_size();
  }
  state.counters["peak_rss_kib"] = static_cast<double>(rss);
  state.counters["snapshot_plus_output_kib"] = static_cast<double>(f.snapshot_bytes + written) / 1024.0;
  state.SetLabel(std::string(to_string(language)));
}
BENCHMARK(BM_TypegenGenerateProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
    full_or_smoke<int64_t>(5, 1));

// python3's own reading of the same file, timed inside the interpreter so
// its start-up is left out (Debian's python3; the PATH one may be a shim).
void BM_PythonJsonLoad(benchmark::State& state) {
  const BenchFiles& f = bench_files();
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys,time; t=time.perf_counter(); "
      "json.load(open(sys.argv[1], \"rb\")); print(time.perf_counter()-t)' " + f.from;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (p != nullptr) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
      ::pclose(p);
    }
    if (seconds < 0) return bench_skip(state, "install python3");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonJsonLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(
    full_or_smoke<int64_t>(10, 1));

void BM_TypegenDiff(benchmark::State& state) {
  const BenchFiles& f = bench_files();
  const bool compare = state.range(0) == 1;
  for (auto _ : state) {
    auto from = read_typegen_snapshot(f.from);
    auto to = read_typegen_snapshot(f.to);
    if (!from.ok() || !to.ok()) return state.SkipWithError("read failed");
    if (compare) {
      TypegenDiffReport report = diff_typegen_snapshots(*from, *to);
      benchmark::DoNotOptimize(report.to_text());
      if (report.changed.empty()) return state.SkipWithError("no changes found");
    }
  }
  state.SetLabel(compare ? "read both + diff + text" : "read both");
}
BENCHMARK(BM_TypegenDiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZEV_HAVE_TOOL_PROVIDER
// Four provider processes of 25 tools each: one announcement carries at
// most 8104 bytes, which 100 tools' tags alone exceed. The first is the
// command's target; the others hold sessions to it, so their announcements
// reach the command through it. Each tool's input schema is in its
// announcement and no provider serves metadata, so acquisition is discovery
// alone, with no fetch.
struct LiveProvider {
  std::string failure;
  std::vector<pid_t> pids;
  std::vector<int> to_children;
  RemoteAttachArgs target;
  std::vector<std::string> tools;
};

void start_live_providers(LiveProvider& p) {
  const size_t providers = 4;
  const size_t per_provider = full_or_smoke<size_t>(25, 2);
  const std::string psk(64, 'c');
  for (size_t n = 0; n < providers; ++n) {
    std::string doc = "[";
    for (size_t i = 0; i < per_provider; ++i) {
      ToolDescriptor d;
      d.tool_id = "p" + std::to_string(n) + "t" + std::to_string(i);
      d.name = "r";
      d.version = "1";
      d.input_schema = R"({"type":"string"})";
      if (i > 0) doc += ",";
      append_tool_descriptor_json(doc, d);
      p.tools.push_back(d.tool_id);
    }
    doc += "]";
    const std::string file = bench_files().dir + "/live_tools" + std::to_string(n) + ".json";
    std::ofstream(file, std::ios::binary) << doc;
    std::vector<std::string> args = {ZEV_TOOL_PROVIDER, "--psk", psk, "--tools", file, "--no-metadata"};
    if (n > 0) {
      args.insert(args.end(), {"--peer", *p.target.node_addr, *p.target.node_pubkey, *p.target.remote_node_id});
    }
    std::optional<PipedChild> child = spawn_piped(args);
    if (!child) {
      p.failure = "cannot start the tool provider";
      return;
    }
    p.pids.push_back(child->pid);
    p.to_children.push_back(child->to_child);
    char* line = nullptr;
    size_t cap = 0;
    std::string ready;
    if (getline(&line, &cap, child->from_child) > 0) ready = line;
    free(line);
    fclose(child->from_child);
    char id[32], addr[64], key[80];
    if (std::sscanf(ready.c_str(), "ready %31s %63s %79s", id, addr, key) != 3) {
      p.failure = "the tool provider did not start";
      return;
    }
    if (n == 0) {
      p.target.node_addr = addr;
      p.target.node_pubkey = key;
      p.target.remote_node_id = id;
      p.target.psk_hex = psk;
    }
  }
}

const LiveProvider& live_provider() {
  static const LiveProvider kProvider = [] {
    LiveProvider p;
    start_live_providers(p);
    // Closing their input stops them (the program ends with quick_exit);
    // registered after the files' handler, so it runs before it.
    std::at_quick_exit([] {
      const LiveProvider& lp = live_provider();
      for (int fd : lp.to_children) ::close(fd);
      for (pid_t pid : lp.pids) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    });
    return p;
  }();
  return kProvider;
}

class DiscardSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view) override { return {}; }
};

// One command's worth: the context attached to the provider (its handshake
// included), then either its release alone or the acquisition of `tools`
// (which releases it). Empty, or what went wrong.
asio::awaitable<std::string> live_round(RemoteAttachArgs target, std::vector<std::string> tools, bool acquire) {
  DiscardSink sink;
  LiveContextRequest request;
  request.remote = std::move(target);
  auto building = typegen_live_context(std::move(request), sink);
  Result<std::optional<CliContext>, CliError> context = co_await std::move(building);
  if (!context.ok()) co_return context.error().message;
  if (!context.value()) co_return "no context";
  if (!acquire) {
    auto releasing = context.value()->release();
    const bool released = co_await std::move(releasing);
    co_return released ? "" : "release failed";
  }
  const size_t want = tools.size();
  auto acquiring = typegen_live_acquire(std::nullopt, std::move(*context.value()), {}, std::move(tools), sink);
  Result<AcquiredDescriptors, CliError> acquired = co_await std::move(acquiring);
  if (!acquired.ok()) co_return acquired.error().message;
  if (acquired.value().descriptors.size() != want) co_return "acquired another number of tools";
  co_return "";
}

void BM_TypegenLiveAcquire(benchmark::State& state) {
  const bool acquire = state.range(0) >= 1;
  const LiveProvider& p = live_provider();
  if (!p.failure.empty()) return state.SkipWithError(p.failure.c_str());
  // 2: only the target's own tools, none forwarded.
  std::vector<std::string> tools = p.tools;
  if (state.range(0) == 2) tools.resize(tools.size() / 4);
  auto created = Runtime::create();
  if (!created.ok()) return state.SkipWithError("runtime");
  std::unique_ptr<Runtime> rt = std::move(created).value();
  std::string failure;
  // The other providers' announcements reach the target only once their
  // sessions to it are up, which a loaded machine can take longer than one
  // command's budget for: their start is not what is measured.
  for (int tries = 0; acquire && tries < 12; ++tries) {
    auto warm = rt->block_on(live_round(p.target, tools, acquire));
    if (warm.ok() && warm->empty()) break;
  }
  for (auto _ : state) {
    auto round = rt->block_on(live_round(p.target, tools, acquire));
    failure = round.ok() ? *round : "the round did not finish";
    if (!failure.empty()) break;
  }
  rt->stop();
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  state.SetLabel(acquire ? "context + acquire " + std::to_string(tools.size()) + " tools"
                         : "context build + handshake");
}
BENCHMARK(BM_TypegenLiveAcquire)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

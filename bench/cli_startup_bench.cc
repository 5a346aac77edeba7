// Start-up cost of a short command as a whole process, beside /bin/true.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string program_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zev-edev";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../zev-edev";
}

// Runs argv with standard output and error discarded; false on failure.
bool run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({"/bin/true"})) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond);

void BM_ZevEdevVersion(benchmark::State& state) {
  const std::string zev = program_path();
  if (access(zev.c_str(), X_OK) != 0) {
    state.SkipWithError("zev-edev not built next to the benchmarks");
    return;
  }
  for (auto _ : state) {
    if (!run({zev, "version"})) state.SkipWithError("zev-edev version failed");
  }
}
BENCHMARK(BM_ZevEdevVersion)->Unit(benchmark::kMicrosecond);

// The whole tree built for completion: the cost `completion` and `man` add.
void BM_ZevEdevCompletionZsh(benchmark::State& state) {
  const std::string zev = program_path();
  if (access(zev.c_str(), X_OK) != 0) {
    state.SkipWithError("zev-edev not built next to the benchmarks");
    return;
  }
  for (auto _ : state) {
    if (!run({zev, "completion", "zsh"})) state.SkipWithError("zev-edev completion failed");
  }
}
BENCHMARK(BM_ZevEdevCompletionZsh)->Unit(benchmark::kMicrosecond);

}  // namespace

// The command line: the input is the argument list (NUL-separated, the
// program name first) and the environment the parser consults; parsing then
// reading back the command, as the program does before it runs one.
#include <map>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/root.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const grammar::Command kRoot = root_definition();
  // Environment: the text before the first 0x01 byte, NAME=value lines;
  // arguments: the rest, split at NUL bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\x01');
  std::map<std::string, std::string, std::less<>> env_vars;
  std::string_view args = text;
  if (cut != std::string_view::npos) {
    std::string_view env = text.substr(0, cut);
    args = text.substr(cut + 1);
    while (!env.empty()) {
      const size_t nl = env.find('\n');
      const std::string_view line = env.substr(0, nl);
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos) env_vars[std::string(line.substr(0, eq))] = line.substr(eq + 1);
      if (nl == std::string_view::npos) break;
      env.remove_prefix(nl + 1);
    }
  }
  std::vector<std::string> argv{"zev-edev"};
  while (!args.empty() && argv.size() < 64) {
    const size_t z = args.find('\0');
    argv.emplace_back(args.substr(0, z));
    if (z == std::string_view::npos) break;
    args.remove_prefix(z + 1);
  }
  const grammar::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env_vars.find(name);
    if (it == env_vars.end()) return std::nullopt;
    return it->second;
  };
  auto parsed = grammar::parse_args(kRoot, argv, env);
  if (!parsed) return 0;
  auto cli = cli_from_matches(*parsed);
  if (cli) (void)command_name(cli->command);
  return 0;
}

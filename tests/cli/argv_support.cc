/*
 * Takes the words through the grammar, then through the conversion to Cli, stopping at the first
 * stage that fails.
 */
#include "cli/argv_support.h"

#include "cli/grammar/parser.h"
#include "cli/root.h"

namespace zev::test {

Result<Cli, std::string> parse_cli_words(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"zev-edev"};
  argv.insert(argv.end(), words.begin(), words.end());
  // The lookup finds no variable, so the environment of the test run cannot change a result.
  auto parsed = grammar::parse_args(root_definition(), argv, [](const std::string&) { return std::nullopt; });
  if (!parsed.ok()) return err("exit " + std::to_string(parsed.error().exit_code) + ": " + parsed.error().message);
  auto cli = cli_from_matches(*parsed);
  if (!cli.ok()) return err("read-back: " + cli.error().message);
  return std::move(cli).value();
}

}  // namespace zev::test

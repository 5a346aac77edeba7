// Runs a program to completion for end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zev::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// `env` entries replace or add variables; a nullopt value removes one.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::map<std::string, std::optional<std::string>>& env = {});

// Runs with standard output a pipe whose reader has already gone.
ProcessResult run_with_closed_stdout(const std::vector<std::string>& argv);

}  // namespace zev::test

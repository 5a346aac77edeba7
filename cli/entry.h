// Process entry and the async main: parse, read back, settle logging, apply
// the --timeout rules, run the command once and turn its result into the
// exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/grammar/parser.h"

namespace zev {

// Everything that happens between the arguments and the exit byte.
uint8_t async_main(const std::vector<std::string>& argv, const grammar::EnvLookup& env);

// The program entry proper.
int run_main(int argc, char** argv);

}  // namespace zev

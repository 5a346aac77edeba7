// Process entry and the async main: parse, read back, settle logging, apply
// the --timeout rules, run the command once and turn its result into the
// exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/grammar/parser.h"

namespace zev {

class Runtime;

// Everything that happens between the arguments and the exit byte; the
// command phase runs on `rt`.
uint8_t async_main(const std::vector<std::string>& argv, const grammar::EnvLookup& env, Runtime& rt);

// The program entry proper: builds the runtime, runs async_main on it, shuts
// it down and returns the exit byte.
int run_main(int argc, char** argv);

}  // namespace zev

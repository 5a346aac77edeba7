// Cross-check scripts under Debian's interpreter, which has the independent
// libraries the tests compare against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace zev::testing {

// Runs `script`; returns its standard output. A failing run (non-zero exit,
// missing module) is reported as a test failure and gives "".
std::string run_python(std::string_view script);

// The output split into non-empty lines.
std::vector<std::string> run_python_lines(std::string_view script);

// Whether the Python peers of the record tests can run: PyNaCl and
// cryptography import and b3sum is on the PATH. Asked once.
bool have_crypto_peer();
// Runs `calls` after importing the peer `module` (a file in `dir`) as
// `alias`; the output's lines.
std::vector<std::string> run_peer_module(std::string_view dir, std::string_view module,
                                         std::string_view alias, std::string_view calls);
// Python's bytes literal for `b`.
std::string py_bytes(ByteSpan b);

// Our verdict on bytes, as a peer names it: "ok" or a code.
using Verdict = std::string (*)(ByteSpan);
// Our verdicts for each single-byte flip (xor 0x80), space-joined, to set
// beside the peer's.
std::string flip_verdicts(ByteSpan b, Verdict check);

}  // namespace zev::testing

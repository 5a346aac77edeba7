/*
 * Writes a script to a temporary file, runs it with the configured interpreter and returns what it
 * printed. Standard error is merged into that output, so a failure report carries the traceback.
 * The line splitter and the peer-module runner build on this one call. A failure is recorded
 * without ending the test, so callers go on with empty output.
 */
#include "support/python.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/hex.h"

namespace zev::testing {

std::string run_python(std::string_view script) {
  const char* tmp = std::getenv("TMPDIR");
  // mkstemp replaces the X characters in place, so path afterwards holds the real name that the
  // command and the unlink use.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zev-check-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary script file";
    return "";
  }
  // A short write counts as a failure, so a truncated script is never run.
  bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    ADD_FAILURE() << "cannot write the temporary script file";
    return "";
  }
  std::string cmd = std::string(ZEV_SYSTEM_PYTHON) + " " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  ::unlink(path.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "python cross-check failed (status " << status << "):\n" << out;
    return "";
  }
  return out;
}

std::vector<std::string> run_python_lines(std::string_view script) {
  std::vector<std::string> lines;
  std::istringstream in(run_python(script));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool have_crypto_peer() {
  static const bool kHave = [] {
    auto lines = run_python_lines(
        "import importlib.util, shutil\n"
        "print(all(importlib.util.find_spec(m) is not None for m in ('nacl', 'cryptography'))"
        " and shutil.which('b3sum') is not None)\n");
    return lines.size() == 1 && lines[0] == "True";
  }();
  return kHave;
}

std::vector<std::string> run_peer_module(std::string_view dir, std::string_view module,
                                         std::string_view alias, std::string_view calls) {
  std::string script = "import sys\nsys.path.insert(0, '";
  script.append(dir).append("')\nimport ").append(module).append(" as ").append(alias);
  script.append("\n").append(calls);
  return run_python_lines(script);
}

std::string py_bytes(ByteSpan b) { return "bytes.fromhex('" + hex_encode(b) + "')"; }

std::string flip_verdicts(ByteSpan b, Verdict check) {
  std::string out;
  Bytes m(b.begin(), b.end());
  for (size_t i = 0; i < m.size(); ++i) {
    // Flips the top bit, so 0x01 becomes 0x81; the second xor restores it, and each verdict sees
    // exactly one changed byte.
    m[i] ^= 0x80;
    if (i) out += ' ';
    out += check(m);
    m[i] ^= 0x80;
  }
  return out;
}

}  // namespace zev::testing

/*
 * Runs the installed b3sum through the shell and returns what it prints, with trailing newlines
 * and spaces trimmed. Input and key bytes travel through files in a temporary directory that lives
 * until the function returns. The result is empty when the binary isn't executable, the pipe can't
 * be opened or the command exits with an error.
 */
#include "core/node_state/b3sum_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace zev::testing {

std::optional<std::string> b3sum(const std::vector<std::string>& args, ByteSpan input) {
  if (access("/usr/bin/b3sum", X_OK) != 0) return std::nullopt;
  TempDir dir;
  std::string in = dir / "input";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                            static_cast<std::streamsize>(input.size()));
  // Each argument single-quoted for the shell; the input arrives on stdin.
  std::string cmd = "/usr/bin/b3sum --no-names";
  for (const auto& a : args) {
    std::string quoted = "'";
    // A quote can't be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  cmd += " < '" + in + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is known only after the output has been read to its end. On failure, partial
  // output is dropped.
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The length counts output bytes before hex encoding, so 32 gives 64 digits. A key of another size
// makes b3sum fail, which returns nothing.
std::optional<std::string> b3sum_keyed(ByteSpan key, ByteSpan input, size_t length) {
  // --keyed reads the 32 raw key bytes from stdin and the input from a file.
  if (access("/usr/bin/b3sum", X_OK) != 0) return std::nullopt;
  TempDir dir;
  std::string k = dir / "key";
  std::string in = dir / "input";
  std::ofstream(k, std::ios::binary).write(reinterpret_cast<const char*>(key.data()),
                                           static_cast<std::streamsize>(key.size()));
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                            static_cast<std::streamsize>(input.size()));
  std::string cmd = "/usr/bin/b3sum --no-names --keyed --length " + std::to_string(length) + " '" +
                    in + "' < '" + k + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace zev::testing

/*
 * Writes code and input to files under /tmp, runs the interpreter through a shell command and
 * collects its output. Both entry points end in run(), which makes and removes the input file;
 * run_python also makes and removes its script file, while run_python_script names one in the
 * source tree.
 */
#include "python_support.h"
#include "support/build_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zev::test {
namespace {

std::string temp_file(const std::string& contents) {
  char path[] = "/tmp/zev_wire_py_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string run(const std::string& script_path, const std::string& input) {
  // popen with "r" gives only the child's output, so the input reaches it through a file that the
  // shell redirects.
  const std::string in = temp_file(input);
  std::string cmd = ZEV_SYSTEM_PYTHON;
  cmd.append(" ").append(script_path).append(" < ").append(in);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return "";
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  std::remove(in.c_str());
  if (rc != 0) {
    ADD_FAILURE() << cmd << " exited with " << rc;
    return "";
  }
  return out;
}

}  // namespace

std::string run_python(const std::string& code, const std::string& input) {
  const std::string script = temp_file(code);
  std::string out = run(script, input);
  std::remove(script.c_str());
  return out;
}

std::string run_python_script(const std::string& name, const std::string& input) {
  return run(std::string(ZEV_SOURCE_DIR) + "/tests/wire/" + name, input);
}

}  // namespace zev::test

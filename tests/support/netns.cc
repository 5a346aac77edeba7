/*
 * Runs shell commands and moves the calling thread between network namespaces. setns() affects
 * only the thread that calls it, so enter(), leave() and the destructor belong on the same thread.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace zev::testing {

// The status is pclose()'s wait status, so exit code 1 arrives as 256.
std::string capture_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::optional<std::string> netns_unavailable(std::initializer_list<const char*> tools) {
  if (geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : tools) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
  }
  // Tries a real namespace, as root alone may not be enough; the pid keeps parallel test processes
  // off each other's names.
  int status = 0;
  const std::string probe = "zprobe" + std::to_string(getpid());
  capture_command("ip netns add " + probe + " 2>&1 && ip netns del " + probe + " 2>&1", &status);
  if (status != 0) return "network namespaces cannot be created here";
  return std::nullopt;
}

// The command goes inside single quotes, so it must contain none.
std::string run_in_netns(const std::string& ns, const std::string& command, int* status) {
  return capture_command("ip netns exec " + ns + " sh -c '" + command + "' 2>&1", status);
}

NetnsHome::NetnsHome() : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {}

NetnsHome::~NetnsHome() {
  leave();
  if (home_ >= 0) close(home_);
}

// Entering a second namespace leaves home_ alone, so one leave() undoes several moves.
bool NetnsHome::enter(const std::string& ns) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  // Once in, a failed move elsewhere still leaves the thread outside home.
  entered_ = entered_ || ok;
  return ok;
}

void NetnsHome::leave() {
  if (!entered_) return;
  if (home_ >= 0) setns(home_, CLONE_NEWNET);
  entered_ = false;
}

}  // namespace zev::testing

// Network namespaces for tests that build small networks: whether they can
// be made here, shell commands inside them, and moving the calling thread in
// and out. Needs root; the host's own network is never touched.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace zev::testing {

// Runs `command` through the shell: its standard output. `status` gets the
// wait status, -1 when the command could not be started.
std::string capture_command(const std::string& command, int* status = nullptr);

// Why namespaces cannot be made here (not root, one of `tools` missing, the
// kernel refusing), or nothing.
std::optional<std::string> netns_unavailable(std::initializer_list<const char*> tools);

// Runs a shell command inside namespace `ns`: its output and errors.
std::string run_in_netns(const std::string& ns, const std::string& command, int* status = nullptr);

// Moves the calling thread (and the threads it starts later) into a named
// namespace and back to the one it was made in; leaves at the end.
class NetnsHome {
 public:
  NetnsHome();
  ~NetnsHome();
  NetnsHome(const NetnsHome&) = delete;
  NetnsHome& operator=(const NetnsHome&) = delete;

  bool enter(const std::string& ns);
  void leave();

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace zev::testing

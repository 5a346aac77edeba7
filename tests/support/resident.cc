/*
 * Scans the process's status file for the VmRSS line and parses the number after its six-character
 * label; a missing file or line gives nothing.
 */
#include "support/resident.h"

#include <fstream>
#include <sstream>
#include <string>

namespace zev::testing {

std::optional<long> resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    long kib = -1;
    if (fields >> kib && kib >= 0) return kib;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zev::testing

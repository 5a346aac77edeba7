#include "support/own_ports.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zev::testing {
namespace {

// Socket inodes of this process's open descriptors.
std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return inodes;
  while (dirent* e = ::readdir(dir)) {
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

bool listed_with_inode(const char* table, uint16_t port, const std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto bound = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (bound == port && inodes.count(inode)) return true;
  }
  return false;
}

}  // namespace

bool udp_port_is_ours(uint16_t port) {
  // Without /proc there is no telling; count every sender as ours.
  if (::access("/proc/self/net/udp", R_OK) != 0) return true;
  const auto inodes = own_socket_inodes();
  if (inodes.empty()) return true;
  return listed_with_inode("/proc/self/net/udp", port, inodes) ||
         listed_with_inode("/proc/self/net/udp6", port, inodes);
}

}  // namespace zev::testing

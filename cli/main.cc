// Program entry of zev-edev.
#include <cstdio>

int main() {
  std::puts("zev-edev 0.43.0");
  return 0;
}

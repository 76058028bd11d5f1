#include <cstdio>

int main() {
  std::puts("sonvex-cli 2.2.3");
  return 0;
}

#include <cstdio>

int main() {
  std::puts("sonvex-tui 2.2.3");
  return 0;
}

#include "lib/run.hpp"

int main() {
  lib::run();
  return 0;
}

// in_private_network PROGRAM [ARGUMENT...]: runs PROGRAM, in a network namespace of its own
// when ctest asks for one (support/private_network.h). For the tests that are scripts.
#include <unistd.h>

#include <cstdio>

#include "support/private_network.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in_private_network PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (auto entered = quillmar::test_support::enter_private_network_if_asked(); !entered) {
    std::fprintf(stderr, "private network: %s\n", entered.error().c_str());
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}

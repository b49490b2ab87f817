// main() of the test programs that start the agent: gtest's, in a network namespace of the
// program's own when ctest asks for one (support/private_network.h).
#include <gtest/gtest.h>

#include <cstdio>

#include "support/private_network.h"

int main(int argc, char** argv) {
  if (auto entered = quillmar::test_support::enter_private_network_if_asked(); !entered) {
    std::fprintf(stderr, "private network: %s\n", entered.error().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

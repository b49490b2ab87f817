// The desktop tests run inside a D-Bus session of their own: the first start of the
// binary re-executes it under dbus-run-session, in a network namespace of its own when ctest
// asks for one (support/private_network.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/private_network.h"

int main(int argc, char** argv) {
  if (!std::getenv("QUILLMAR_E2E_SESSION")) {
    if (auto entered = quillmar::test_support::enter_private_network_if_asked(); !entered) {
      std::fprintf(stderr, "private network: %s\n", entered.error().c_str());
      return 1;
    }
    ::setenv("QUILLMAR_E2E_SESSION", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

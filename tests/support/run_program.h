// Running helper programs (openssl, minisign, tar) from tests.
#pragma once

#include <string>
#include <vector>

namespace quillmar::test_support {

// Runs a program (looked up in PATH) and waits for it. Returns its exit status, or -1
// when it could not be started or was killed. Its standard output and error go to
// `output` when given, otherwise to /dev/null.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace quillmar::test_support

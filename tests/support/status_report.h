// The StatusReport the agent answers Status with, carrying the version from where the agent
// takes it: its built-in configuration.
#pragma once

#include <string>

#include "config/built_in.h"

namespace quillmar::test_support {

inline std::string status_report(bool paired) {
  return std::string(R"({"type":"StatusReport","paired":)") + (paired ? "true" : "false") +
         R"(,"version":")" + config::built_in().version + "\"}";
}

}  // namespace quillmar::test_support

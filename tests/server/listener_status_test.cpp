/*
 * Checks in four runs, success or failure crossed with reported before or after the watcher
 * registers, that one callback delivers the outcome and that failure() agrees with it afterwards.
 */
#include "server/listener_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::server {
namespace {

using Outcomes = std::vector<std::optional<std::error_code>>;

// The outcome is told once, whether it was known before the watcher came or after.
TEST(ListenerStatus, TellsTheOutcomeOnceWhenItIsKnown) {
  const std::error_code in_use{EADDRINUSE, std::generic_category()};
  for (const bool failed : {false, true}) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(std::string(failed ? "failed" : "listening") + (before ? ", known before" : ""));
      ListenerStatus status;
      Outcomes told;
      auto report = [&] { failed ? status.failed(in_use) : status.listening(); };
      if (before) report();
      status.when_known([&](std::optional<std::error_code> e) { told.push_back(e); });
      if (!before) {
        EXPECT_TRUE(told.empty());
        report();
      }
      // Comparing the whole vector checks the number of calls as well as the value: a second call
      // would leave two elements. An empty optional means listening.
      EXPECT_EQ(told, (Outcomes{failed ? std::optional(in_use) : std::nullopt}));
      EXPECT_EQ(status.failure(), failed ? std::optional(in_use) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quillmar::server

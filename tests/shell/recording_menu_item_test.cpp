/*
 * Checks the menu item that records its texts: it gives back the latest one, lists the changes in
 * order and loses none when several threads set texts at once.
 */
#include "support/recording_menu_item.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmar::test_support {
namespace {

TEST(RecordingMenuItemTest, KeepsTheLastTextAndEveryChange) {
  RecordingMenuItem item("Updates: not checked yet");
  EXPECT_EQ(item.text(), "Updates: not checked yet");
  // The text given at construction is the starting state and not a change.
  EXPECT_TRUE(item.changes().empty());
  item.set_text("Updates: up to date");
  item.set_text("Updates: check failed");
  EXPECT_EQ(item.text(), "Updates: check failed");
  EXPECT_EQ(item.changes(),
            (std::vector<std::string>{"Updates: up to date", "Updates: check failed"}));
}

TEST(RecordingMenuItemTest, TakesTextsFromManyThreads) {
  RecordingMenuItem item;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&item, t] {
      for (int i = 0; i < 100; ++i) item.set_text(std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 100 texts each make 400. Their order is open, so only the last change is
  // compared.
  EXPECT_EQ(item.changes().size(), 400u);
  EXPECT_EQ(item.text(), item.changes().back());
}

}  // namespace
}  // namespace quillmar::test_support

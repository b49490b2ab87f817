/*
 * Keeps the current text and the history of changes under one mutex; readers get copies, so
 * nothing guarded is used outside the lock.
 */
#include "support/recording_menu_item.h"

#include <utility>

namespace quillmar::test_support {

RecordingMenuItem::RecordingMenuItem(std::string text) : text_(std::move(text)) {}

void RecordingMenuItem::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  // Copied before the next statement moves it away.
  changes_.push_back(text);
  text_ = std::move(text);
}

std::string RecordingMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::vector<std::string> RecordingMenuItem::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace quillmar::test_support

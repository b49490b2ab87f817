/*
 * Keeps a menu item's text and its history under one lock, and restarts the agent by replacing the
 * process directly.
 */
#include "shell/headless.h"

#include <utility>

#include "base/diag.h"
#include "shell/restart.h"

namespace quillmar::shell {

RecordingMenuItem::RecordingMenuItem(std::string text) : text_(std::move(text)) {}

void RecordingMenuItem::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  // Copied first, because the move on the next line gives the string away.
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

void HeadlessApp::restart(const std::filesystem::path& executable) {
  // Comes back only on failure, so the line below needs no check.
  std::string error = replace_process(executable);
  diag::line("restart into " + diag::quote(executable.string()) + " failed: " + error);
}

}  // namespace quillmar::shell

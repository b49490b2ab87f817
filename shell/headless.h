// The shell pieces used when the agent runs without a display: a menu item that only
// remembers its text, and an application whose restart replaces the process at once
// (there is no event loop to end).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmar::shell {

// Thread-safe: every member may be called from any thread.
class RecordingMenuItem final : public MenuItem {
 public:
  explicit RecordingMenuItem(std::string text = {});

  void set_text(std::string text) override;

  std::string text() const;                  // the current text
  std::vector<std::string> changes() const;  // every text set after construction, oldest first

 private:
  mutable std::mutex mutex_;  // guards text_ and changes_
  std::string text_;
  std::vector<std::string> changes_;
};

class HeadlessApp final : public App {
 public:
  // Execs `executable`; if that fails, says so on standard error and returns, and the
  // agent keeps running.
  void restart(const std::filesystem::path& executable) override;
};

}  // namespace quillmar::shell

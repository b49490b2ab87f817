// A menu item that only remembers its text: what update-run tests read the tray texts from.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmar::test_support {

// Thread-safe: every member may be called from any thread.
class RecordingMenuItem final : public shell::MenuItem {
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

}  // namespace quillmar::test_support

// The desktop shell as the rest of the agent sees it. Holds no GTK type; the GTK shell
// and the headless stand-ins (shell/headless.h) implement it.
//
// Ownership: objects of these interfaces are held through std::shared_ptr; a background
// task keeps its own copy for as long as it runs.
#pragma once

#include <filesystem>
#include <string>

namespace quillmar::shell {

// One item of the tray menu, such as "update-status".
// Thread contract: set_text may be called from any thread; the shell carries the change
// over to its main thread. It never blocks on the main thread and never fails; a
// refused change is dropped.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void set_text(std::string text) = 0;
};

// The running application.
// Thread contract: restart may be called from any thread.
class App {
 public:
  virtual ~App() = default;

  // Ends the event loop, runs the exit sequence and replaces the process with
  // `executable` (given because the file behind /proc/self/exe may just have been
  // replaced). In a real shell the process is gone soon after; the call may return
  // to its caller before that happens, and the caller then simply ends.
  virtual void restart(const std::filesystem::path& executable) = 0;
};

}  // namespace quillmar::shell

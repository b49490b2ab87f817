// Whether any tray can show the agent's icon: a StatusNotifierItem host registered with
// the watcher on the session bus (org.kde.StatusNotifierWatcher), or, on X11, an XEmbed
// tray owning the _NET_SYSTEM_TRAY_S<screen> selection (the indicator library falls back
// to those). The watcher's answer is read once and then followed through its signals.
//
// Thread contract: GTK main thread only, after the display is open.
#pragma once

#include <memory>

namespace quillmar::shell::gtk {

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
  virtual bool present() const = 0;
};

std::unique_ptr<TrayHostWatch> tray_host_watch();

}  // namespace quillmar::shell::gtk

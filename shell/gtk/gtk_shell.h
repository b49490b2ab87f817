// The desktop shell on GTK 3: an Ayatana AppIndicator tray, WebKitGTK windows whose pages
// are served from the configuration's assets, and the plug-ins every shell shares. When
// no display can be opened it builds the headless shell instead, so one binary serves
// both.
//
// Thread contract: construct and build on the main thread. GTK and WebKit are touched
// only on the main thread; the handles it gives out post their work there.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace quillmar::shell::gtk {

class GtkPlatform : public Platform {
 public:
  GtkPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {}
  std::expected<Built, std::string> build(Builder builder,
                                          std::unique_ptr<const Config> config) override;

 private:
  int argc_;
  char** argv_;
};

}  // namespace quillmar::shell::gtk

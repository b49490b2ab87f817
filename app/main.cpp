#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/run.h"
#include "shell/desktop_platform.h"

int main(int argc, char** argv) {
  quillmar::shell::DesktopPlatform platform(argc, argv);
  std::optional<quillmar::Runtime> runtime;
  int status = quillmar::app::run(platform, runtime);
  // The background tasks end with the process; nothing is torn down.
  std::fflush(nullptr);
  std::_Exit(status);
}

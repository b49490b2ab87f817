#include "app/run.h"
#include "shell/desktop_platform.h"

int main(int argc, char** argv) {
  quillmar::shell::DesktopPlatform platform(argc, argv);
  return quillmar::app::run(platform);
}

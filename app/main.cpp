#include "app/run.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  quillmar::shell::gtk::GtkPlatform platform(argc, argv);
  return quillmar::app::run(platform);
}

// The shell tests, in a network namespace of their own when ctest asks for one
// (support/private_network.h); each desktop session brings its own buses (session.h).
// Started with --other-window, the program is only another application's window, to be put
// over the agent's.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "support/private_network.h"

namespace {

int other_window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Other window");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 650);
  GtkWidget* label = gtk_label_new("Another program's window");
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--other-window") == 0) return other_window(argc, argv);
  if (auto entered = quillmar::test_support::enter_private_network_if_asked(); !entered) {
    std::fprintf(stderr, "private network: %s\n", entered.error().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

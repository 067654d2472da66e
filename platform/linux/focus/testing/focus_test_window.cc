// A GTK window of chosen application id and title for the focus tests:
// focus_test_window APP_ID TITLE. Each line on standard input becomes its
// new title.
#include <gtk/gtk.h>

#include <string>

namespace {

gboolean retitle(GIOChannel* channel, GIOCondition, gpointer window) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  std::string title(line, length);
  g_free(line);
  while (!title.empty() && title.back() == '\n') title.pop_back();
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  static const char* title = argv[2];
  // GTK names its Wayland app id (and X11 class) after the program.
  g_set_prgname(argv[1]);
  // A class such as "firefox-esr" is no valid application id: such a window
  // goes without one, as a plain X11 client would.
  GtkApplication* app =
      gtk_application_new(g_application_id_is_valid(argv[1]) ? argv[1] : nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                     GtkWidget* window = gtk_application_window_new(a);
                     gtk_window_set_title(GTK_WINDOW(window), title);
                     gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
                     gtk_widget_show_all(window);
                     GIOChannel* in = g_io_channel_unix_new(0);
                     g_io_add_watch(in, G_IO_IN, retitle, window);
                   }),
                   nullptr);
  char* none[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, none);
  g_object_unref(app);
  return status;
}

// desktop_floor: the least a GTK 3 + WebKitGTK 4.1 program does to show one
// local page, the floor the desktop app's launch and memory are measured
// against (bench/desktop_figures.sh). One window with the settings window's
// content size, one ephemeral web view without compositing (as the app's),
// and a tiny page served over HTTP on 127.0.0.1 by a thread of this process:
// the app's page comes over a loopback HTTP connection too, which a file
// address would skip (the network process reads files without a socket,
// HTTP parsing or a second request). Writes "floor: page load finished" to
// standard error when the page has loaded; ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>floor</title>"
    "<body><p>A bare web view.</p></body></html>";

// Answers every connection with the page, whatever it asked, then closes it.
static void* serve(void* data) {
  int listener = *(int*)data;
  char head[512];
  snprintf(head, sizeof head,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
           "Connection: close\r\n\r\n",
           sizeof page - 1);
  for (;;) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) continue;
    char request[16384];
    size_t length = 0;
    while (length < sizeof request - 1) {
      ssize_t got = read(client, request + length, sizeof request - 1 - length);
      if (got <= 0) break;
      length += (size_t)got;
      request[length] = '\0';
      if (strstr(request, "\r\n\r\n")) break;
    }
    if (write(client, head, strlen(head)) > 0 && write(client, page, sizeof page - 1) > 0) shutdown(client, SHUT_WR);
    close(client);
  }
  return NULL;
}

// The listening socket on a port the kernel chooses; its port in `port`.
static int listenOnLoopback(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &size) != 0)
    return -1;
  *port = ntohs(address.sin_port);
  return listener;
}

static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) fprintf(stderr, "floor: page load finished\n");
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static int listener;
  int port = 0;
  listener = listenOnLoopback(&port);
  pthread_t server;
  if (listener < 0 || pthread_create(&server, NULL, serve, &listener) != 0) {
    perror("desktop_floor: cannot serve the page");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 730);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  char url[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d/", port);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  return 0;
}

/* LD_PRELOAD library for the real-library tests: when the tool exits
 * normally, after main has returned and its clean-up has run, it writes to
 * $VELTO_EXIT_PROBE every descriptor the process still holds on the test bed:
 * device nodes (usbfs files under $UMOCKDEV_DIR; terminals, as a hidraw node
 * is one and the tool opens none of its own besides the one it runs on) and
 * sockets bound under $UMOCKDEV_DIR (a libusb context's hotplug monitor), but for the preload's own connection
 * to the test bed's ioctl handlers, which is no part of the tool. The kernel would close them at exit anyway;
 * this sees what the program itself left open. */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int under(const char *path, const char *root) {
  size_t n = strlen(root);
  return strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

/* The path a socket with this inode is bound to under `root`, if any. */
static int bound_path(const char *root, unsigned long inode, char *path, size_t size) {
  FILE *table = fopen("/proc/net/unix", "r");
  if (!table) return 0;
  char line[PATH_MAX + 128];
  int found = 0;
  while (!found && fgets(line, sizeof line, table)) {
    unsigned long number = 0;
    char name[PATH_MAX] = "";
    if (sscanf(line, "%*s %*s %*s %*s %*s %*s %lu %4095s", &number, name) < 1) continue;
    if (number == inode && under(name, root)) {
      snprintf(path, size, "%s", name);
      found = 1;
    }
  }
  fclose(table);
  return found;
}

__attribute__((destructor)) static void report_open_descriptors(void) {
  const char *out = getenv("VELTO_EXIT_PROBE");
  const char *root = getenv("UMOCKDEV_DIR");
  if (!out || !root) return;
  FILE *report = fopen(out, "w");
  if (!report) return;
  char ioctls[PATH_MAX];
  snprintf(ioctls, sizeof ioctls, "%s/ioctl", root);
  /* The terminal the tool was started on may be open more than once. */
  char input[PATH_MAX] = "";
  ssize_t inputLength = readlink("/proc/self/fd/0", input, sizeof input - 1);
  input[inputLength > 0 ? inputLength : 0] = '\0';
  DIR *fds = opendir("/proc/self/fd");
  struct dirent *entry;
  while (fds && (entry = readdir(fds)) != NULL) {
    char link[PATH_MAX], target[PATH_MAX], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (under(target, root) || (strncmp(target, "/dev/pts/", 9) == 0 && atoi(entry->d_name) > 2 && strcmp(target, input) != 0)) {
      fprintf(report, "%s\n", target);
    } else if (sscanf(target, "socket:[%lu]", &inode) == 1 && bound_path(root, inode, path, sizeof path) &&
               !under(path, ioctls)) {
      fprintf(report, "socket %s\n", path);
    }
  }
  if (fds) closedir(fds);
  fclose(report);
}

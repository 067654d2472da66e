/* LD_PRELOAD library for the interruption tests: the real velto-update dies
 * by SIGKILL at a chosen point, exactly as if power failed or the process was
 * killed there.
 *
 *   VELTO_KILL_AT_REQUEST=N  dies just before the Nth bulk OUT transfer (the
 *                            Nth bootloader request).
 *   VELTO_KILL_AT_STEP=N     dies at the Nth durable-write step on a file
 *                            under $XDG_DATA_HOME: creating a temporary file,
 *                            fsync, rename or unlink.
 *   VELTO_KILL_AFTER=1       dies just after that step instead of before it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long counter(const char* name) {
  const char* value = getenv(name);
  return value ? atol(value) : 0;
}

static void die(void) { kill(getpid(), SIGKILL); }

static int underData(const char* path) {
  const char* data = getenv("XDG_DATA_HOME");
  return data && path && strncmp(path, data, strlen(data)) == 0;
}

static int fdUnderData(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = 0;
  return underData(path);
}

static long steps;

/* Counts one durable-write step; dies first when it is the chosen one. */
static int before(int counted) {
  if (!counted) return 0;
  ++steps;
  if (steps == counter("VELTO_KILL_AT_STEP") && counter("VELTO_KILL_AFTER") == 0) die();
  return 1;
}

static void after(int counted) {
  if (counted && steps == counter("VELTO_KILL_AT_STEP") && counter("VELTO_KILL_AFTER") == 1) die();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int mkostemp(char* template, int flags) {
  int counted = before(underData(template));
  int result = NEXT(mkostemp)(template, flags);
  after(counted);
  return result;
}

int fsync(int fd) {
  int counted = before(fdUnderData(fd));
  int result = NEXT(fsync)(fd);
  after(counted);
  return result;
}

int rename(const char* from, const char* to) {
  int counted = before(underData(to));
  int result = NEXT(rename)(from, to);
  after(counted);
  return result;
}

int unlink(const char* path) {
  int counted = before(underData(path));
  int result = NEXT(unlink)(path);
  after(counted);
  return result;
}

struct libusb_device_handle;
int libusb_bulk_transfer(struct libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
  static long requests;
  if (!(endpoint & 0x80) && ++requests == counter("VELTO_KILL_AT_REQUEST")) die();
  return NEXT(libusb_bulk_transfer)(handle, endpoint, data, length, transferred, timeout);
}

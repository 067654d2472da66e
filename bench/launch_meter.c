// launch_meter READY SETTLE_MS PROGRAM [ARGUMENT...]
// Starts PROGRAM on the X display of $DISPLAY and measures it from outside,
// the same way whatever the program is:
//   ready_ms   exec until a line of its standard error contains READY;
//   window_ms  exec until the X server maps its first managed toplevel
//              (a child of the root window that is not override-redirect);
//   pss_kib, rss_kib  the proportional and the summed resident memory of
//              its whole process tree, SETTLE_MS after it was ready;
//   own_kib    the pages resident in the tree, each counted once: what its
//              PSS would be if no process outside it shared a page. PSS
//              moves with whatever else on the machine maps the same
//              libraries; this does not. It needs the page frame numbers
//              of /proc/PID/pagemap, which only root can read: -1 without.
// Then sends the program SIGTERM and waits for it. Prints the five figures
// on one line; exits 1, with the program's last words, when it never got
// ready within 30 s.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const long readyTimeoutMs = 30000;

static long nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Standard error as it arrives: whether READY has been seen, and the last
// bytes for a report when it never is.
struct Output {
  int fd;
  char line[4096];
  size_t length;
  char last[4096];
  int ready;
};

static void readOutput(struct Output* out, const char* ready) {
  char chunk[4096];
  ssize_t got = read(out->fd, chunk, sizeof chunk);
  if (got <= 0) {
    if (got == 0 || errno != EAGAIN) close(out->fd), out->fd = -1;
    return;
  }
  for (ssize_t i = 0; i < got; ++i) {
    if (chunk[i] == '\n' || out->length == sizeof out->line - 1) {
      out->line[out->length] = '\0';
      if (strstr(out->line, ready)) out->ready = 1;
      memcpy(out->last, out->line, out->length + 1);
      out->length = 0;
      if (chunk[i] == '\n') continue;
    }
    out->line[out->length++] = chunk[i];
  }
}

// Whether the X events waiting include the map of a managed toplevel.
static int toplevelMapped(Display* x) {
  int mapped = 0;
  while (XPending(x)) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == MapNotify && !event.xmap.override_redirect) mapped = 1;
  }
  return mapped;
}

// One field of /proc/PID/smaps_rollup, in KiB; 0 once the process is gone.
static long rollup(pid_t pid, const char* field) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE* file = fopen(path, "re");
  if (!file) return 0;
  long kib = 0;
  size_t length = strlen(field);
  while (fgets(line, sizeof line, file))
    if (!strncmp(line, field, length) && line[length] == ':') kib = strtol(line + length + 1, NULL, 10);
  fclose(file);
  return kib;
}

// Calls `visit` for `pid` and for every descendant of it.
static void forEachInTree(pid_t pid, void (*visit)(pid_t, void*), void* data) {
  visit(pid, data);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* tasks = opendir(path);
  if (!tasks) return;
  for (struct dirent* task; (task = readdir(tasks));) {
    if (task->d_name[0] == '.') continue;
    char children[320];
    snprintf(children, sizeof children, "/proc/%d/task/%s/children", (int)pid, task->d_name);
    FILE* file = fopen(children, "re");
    if (!file) continue;
    for (int child; fscanf(file, "%d", &child) == 1;) forEachInTree(child, visit, data);
    fclose(file);
  }
  closedir(tasks);
}

struct Memory {
  long pss, rss;
};

static void addMemory(pid_t pid, void* data) {
  struct Memory* memory = data;
  memory->pss += rollup(pid, "Pss");
  memory->rss += rollup(pid, "Rss");
}

// The page frames resident in the tree's mappings, appended to `frames`.
struct Frames {
  unsigned long long* at;
  size_t count, capacity;
  int unreadable;
};

static void addFrame(struct Frames* frames, unsigned long long frame) {
  if (frames->count == frames->capacity) {
    size_t capacity = frames->capacity ? frames->capacity * 2 : 65536;
    unsigned long long* grown = realloc(frames->at, capacity * sizeof *grown);
    if (!grown) return;
    frames->at = grown, frames->capacity = capacity;
  }
  frames->at[frames->count++] = frame;
}

// Reads pagemap only for mappings with resident pages: JavaScriptCore
// reserves many gigabytes it never touches.
static void addFrames(pid_t pid, void* data) {
  struct Frames* frames = data;
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
  FILE* smaps = fopen(path, "re");
  snprintf(path, sizeof path, "/proc/%d/pagemap", (int)pid);
  int pagemap = open(path, O_RDONLY | O_CLOEXEC);
  if (!smaps || pagemap < 0) {
    if (smaps) fclose(smaps);
    if (pagemap >= 0) close(pagemap);
    return;
  }
  const long page = sysconf(_SC_PAGESIZE);
  unsigned long start = 0, end = 0;
  while (fgets(line, sizeof line, smaps)) {
    unsigned long from, to;
    if (sscanf(line, "%lx-%lx ", &from, &to) == 2) {
      start = from, end = to;
      continue;
    }
    long rss;
    if (sscanf(line, "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
    for (unsigned long address = start; address < end;) {
      unsigned long long entries[512];
      size_t want = (end - address) / page < 512 ? (end - address) / page : 512;
      ssize_t got = pread(pagemap, entries, want * sizeof entries[0], (off_t)(address / page * sizeof entries[0]));
      if (got <= 0) break;
      for (size_t i = 0; i < (size_t)got / sizeof entries[0]; ++i) {
        if (!(entries[i] >> 63)) continue;  // not present
        unsigned long long frame = entries[i] & ((1ULL << 55) - 1);
        if (!frame) frames->unreadable = 1;
        else addFrame(frames, frame);
      }
      address += (unsigned long)got / sizeof entries[0] * page;
    }
  }
  fclose(smaps);
  close(pagemap);
}


static int byFrame(const void* a, const void* b) {
  unsigned long long x = *(const unsigned long long*)a, y = *(const unsigned long long*)b;
  return x < y ? -1 : x > y;
}

// The tree's distinct resident pages in KiB, or -1 when the frames cannot
// be read.
static long ownMemory(pid_t pid) {
  struct Frames frames = {0};
  forEachInTree(pid, addFrames, &frames);
  long kib = -1;
  if (!frames.unreadable && frames.count) {
    qsort(frames.at, frames.count, sizeof frames.at[0], byFrame);
    size_t distinct = 1;
    for (size_t i = 1; i < frames.count; ++i) distinct += frames.at[i] != frames.at[i - 1];
    kib = (long)(distinct * (size_t)sysconf(_SC_PAGESIZE) / 1024);
  }
  free(frames.at);
  return kib;
}

static void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: launch_meter READY SETTLE_MS PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const char* ready = argv[1];
  long settleMs = strtol(argv[2], NULL, 10);
  Display* x = XOpenDisplay(NULL);
  if (!x) {
    fprintf(stderr, "launch_meter: cannot open the display\n");
    return 2;
  }
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XSync(x, False);

  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  long start = nowMs();
  pid_t pid;
  if (posix_spawnp(&pid, argv[3], &actions, NULL, argv + 3, environ) != 0) {
    perror("launch_meter: cannot start the program");
    return 2;
  }
  close(errors[1]);
  struct Output out = {.fd = errors[0]};
  fcntl(out.fd, F_SETFL, O_NONBLOCK);

  long readyMs = -1, windowMs = -1, measureAt = -1;
  while (measureAt < 0 || nowMs() < measureAt || windowMs < 0) {
    long now = nowMs();
    if (readyMs < 0 && now - start > readyTimeoutMs) break;
    if (readyMs >= 0 && now - start > readyMs + settleMs + readyTimeoutMs) break;
    struct pollfd watched[2] = {{.fd = out.fd, .events = POLLIN}, {.fd = ConnectionNumber(x), .events = POLLIN}};
    poll(watched, 2, 5);
    if (out.fd >= 0 && watched[0].revents) readOutput(&out, ready);
    if (toplevelMapped(x) && windowMs < 0) windowMs = nowMs() - start;
    if (out.ready && readyMs < 0) {
      readyMs = nowMs() - start;
      measureAt = nowMs() + settleMs;
    }
    if (out.fd < 0 && !out.ready) break;
  }
  struct Memory memory = {0, 0};
  long own = -1;
  if (readyMs >= 0) {
    forEachInTree(pid, addMemory, &memory);
    own = ownMemory(pid);
  }
  stop(pid);
  if (readyMs < 0) {
    fprintf(stderr, "launch_meter: %s never got ready; its last words: %s\n", argv[3], out.last);
    return 1;
  }
  printf("ready_ms=%ld window_ms=%ld pss_kib=%ld rss_kib=%ld own_kib=%ld\n", readyMs, windowMs, memory.pss,
         memory.rss, own);
  return 0;
}

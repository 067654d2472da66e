/*
 * Runs the desktop app in a scratch bundle with a controlled environment and gives its page a
 * small local HTTP server to talk to. A test fills the bundle with a scripted or real service,
 * launches the app and reads its output from files in the scratch folder. The server has one
 * accepting thread and a further thread for each connection; they share the queued commands,
 * logged lines, stalled paths and stop flag under one mutex, and one condition variable announces
 * changes. Stalls must be registered before the page asks for those paths, since a request looks
 * them up once, on arrival.
 */
#include "tests/desktop/app_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>


namespace velto::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so output may be polled before the
// program has created it.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches do not overlap: "aa" is counted once in "aaa". `part` needs at least one character,
// because the search advances by its length.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a zero limit one try.
  return condition();
}

// `argv[0]` must be a path, as `posix_spawn` does not search PATH. The child gets exactly `env`
// and inherits no other variables.
Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
                 const fs::path& err) {
  std::vector<char*> args, envp;
  // The pointers borrow from the caller's strings, which outlive the spawn call. Both arrays must
  // end in a null pointer.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating means that a second start with the same files discards the first one's output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
}

Spawned::~Spawned() {
  // The guard matters: `kill` with -1 would signal every process this one may signal, and -1 is
  // what `wait` leaves behind once the child is reaped.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Returns the raw wait status, to be read with macros such as `WIFEXITED`. On a timeout `pid`
// stays set, so the destructor still ends the child.
std::optional<int> Spawned::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

AppBundle::AppBundle() {
  std::string pattern = (fs::temp_directory_path() / "velto-app-XXXXXX").string();
  // `mkdtemp` overwrites the X characters in place, so it needs the string's writable buffer.
  dir_ = mkdtemp(pattern.data());
  contents_ = dir_ / "Velto.app" / "Contents";
  fs::create_directories(contents_ / "bin");
  fs::create_directories(contents_ / "Helpers");
  fs::copy_file(VELTO_APP_PATH, contents_ / "bin" / "velto");
  // The web engine's module that guards the page's message handler.
  fs::copy(fs::path(VELTO_APP_PATH).parent_path().parent_path() / "lib", contents_ / "lib",
           fs::copy_options::recursive);
}

AppBundle::~AppBundle() { fs::remove_all(dir_); }

void AppBundle::scriptedService(const std::string& body) {
  auto file = contents_ / "Helpers" / "velto-core";
  // Removing the old file first gives the script a file of its own. Linux refuses to open a
  // program for writing while it is being executed.
  fs::remove(file);
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

void AppBundle::realService() {
  // Overwriting lets a test switch from a scripted service to the real one.
  fs::copy_file(VELTO_CORE_PATH, contents_ / "Helpers" / "velto-core", fs::copy_options::overwrite_existing);
  fs::copy(fs::path(VELTO_CORE_PATH).parent_path().parent_path() / "Resources", contents_ / "Resources",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Builds the app's whole environment. Only the sanitizer options are taken from the test's own,
// and the home, config, state, cache and runtime folders lie in the scratch folder.
std::vector<std::string> AppBundle::environment(const std::optional<std::string>& display, bool noHardware) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + dir_.string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "XDG_STATE_HOME=" + (dir_ / "state").string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + dir_.string(),
      "R63_TEST_CONFIG=" + (dir_ / "settings.json").string(),
      "SERVICE_LOG=" + (dir_ / "service.log").string(),
      // No session bus: the app runs as its own instance and no bus is
      // started on its behalf.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
      "G_MESSAGES_DEBUG=velto",
      "NO_AT_BRIDGE=1",
  };
  if (display) env.push_back("DISPLAY=" + *display);
  if (noHardware) env.push_back("R63_TEST_NO_HARDWARE=1");
  // WebKit's web process sandbox cannot start as root; test machines
  // often run as root. The product never disables it.
  if (getuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  // Under the leak checker, the system libraries' own leaks are known.
  const char* lsan = getenv("LSAN_OPTIONS");
  // Options are joined with a colon: an inherited `a=1` becomes `LSAN_OPTIONS=a=1:suppressions=`
  // and the file.
  env.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                "suppressions=" VELTO_LSAN_SUPPRESSIONS);
  return env;
}

// Each launch writes the same `out` and `err`, so they show the latest run only. Dropping the
// returned pointer kills the app.
std::unique_ptr<Spawned> AppBundle::launch(std::vector<std::string> args, const std::optional<std::string>& display,
                                           bool noHardware) {
  args.insert(args.begin(), (contents_ / "bin" / "velto").string());
  return std::make_unique<Spawned>(args, environment(display, noHardware), dir_ / "out", dir_ / "err");
}

namespace {

// Reads one request: the head, then as many body bytes as it declares.
bool readRequest(int client, std::string& head, std::string& body) {
  std::string data;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  // One read may bring only part of the head, so reading goes on until the blank line. A peer that
  // closes early makes the request fail.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, n);
  }
  head = data.substr(0, headEnd);
  // The last read may have run past the head; those bytes are already the start of the body.
  body = data.substr(headEnd + 4);
  // Header names are case-insensitive, so the search uses a lowered copy and `head` keeps its
  // spelling.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  // The name and its colon take 15 characters, and `stoul` skips the space: "content-length: 12"
  // gives 12. Without the header the length stays 0 and no body is awaited.
  if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  while (body.size() < length) {
    ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) return false;
    body.append(buffer, n);
  }
  return true;
}

void answer(int client, const std::string& type, const std::string& content) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                      std::to_string(content.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                      content;
  // `write` may take only part of the reply, so the rest is sent from where it stopped.
  for (std::size_t done = 0; done < reply.size();) {
    ssize_t n = write(client, reply.data() + done, reply.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace

PageServer::PageServer(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener_, 64), 0);
  socklen_t size = sizeof address;
  // The port was left at 0, so the kernel picked a free one; it is read back here.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The flag is checked and the thread added under one lock, so no client thread is added once
      // `stopping_` is set.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(client);
        return;
      }
      // Each connection has its own thread because a waiting command request or a stalled path can
      // block for a long time.
      clients_.emplace_back([this, client] {
        serve(client);
        close(client);
      });
    }
  });
}

// The order matters: the flag and the notification release the waiting client threads, and the
// shutdown makes the blocked `accept4` return. The acceptor is joined before the clients because
// it is what grows `clients_`.
PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  acceptor_.join();
  for (auto& client : clients_) client.join();
}

std::string PageServer::entryLine() const {
  // Browsers do not send the part after `#`, so the server sees a request for `/`.
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=0123456789abcdef";
}

void PageServer::stall(const std::string& path, std::optional<std::string> begun) {
  std::lock_guard lock(mutex_);
  stalled_.emplace_back(path, std::move(begun));
}

void PageServer::command(const std::string& json) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(json);
  }
  changed_.notify_all();
}

// Lines logged before the call count too. Nothing is consumed, so asking again for the same text
// returns the same earliest match.
std::optional<std::string> PageServer::awaitLog(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& line : logs_)
      if (line.find(part) != std::string::npos) return found = line, true;
    return false;
  });
  return found;
}

std::vector<std::string> PageServer::logs() {
  std::lock_guard lock(mutex_);
  return logs_;
}

void PageServer::serve(int client) {
  std::string head, body;
  if (!readRequest(client, head, body)) return;
  // The path is the second word of the request line without its query: "GET /a?b=1 HTTP/1.1" gives
  // "/a".
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  path = path.substr(0, path.find('?'));
  if (head.starts_with("POST /log")) {
    {
      std::lock_guard lock(mutex_);
      // The line is stored before the answer goes out, so a page that has its reply knows the line
      // is recorded.
      logs_.push_back(body);
    }
    changed_.notify_all();
    answer(client, "text/plain", "");
    return;
  }
  if (path == "/command") {
    std::unique_lock lock(mutex_);
    // A page that went away (a reload) must not take the next command.
    auto gone = [client] {
      pollfd peer{client, POLLRDHUP, 0};
      return poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    // The peer is checked even when a command is ready, so a closed connection leaves the queue
    // untouched for the next page.
    while (!stopping_ && (commands_.empty() || gone())) {
      if (gone()) return;
      // A peer that closes does not signal `changed_`, so the wait is cut into 50 ms slices to
      // notice it.
      changed_.wait_for(lock, 50ms);
    }
    if (stopping_) return;
    std::string next = commands_.front();
    commands_.erase(commands_.begin());
    // The command is already taken, so the lock is released and a slow peer cannot hold up the
    // other threads.
    lock.unlock();
    answer(client, "application/json", next);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // Stalls are looked up before the files, so a stalled path wins over a file of the same name.
    for (const auto& [name, begun] : stalled_) {
      if (name != path) continue;
      if (begun) {
        // With 20 bytes in `begun` the head promises 100020, so the browser keeps waiting for the
        // rest.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(begun->size() + 100000) + "\r\n\r\n" + *begun;
        (void)!write(client, reply.data(), reply.size());
      }
      // Commands and log lines signal the same variable, so the predicate keeps the connection
      // open until the server stops. The wait gives up the mutex meanwhile.
      changed_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
  // Read without the lock, since `files_` does not change after construction.
  for (const auto& [name, content] : files_) {
    if (name == path) {
      answer(client, "text/html; charset=utf-8", content);
      return;
    }
  }
  std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!write(client, missing.data(), missing.size());
}

}  // namespace velto::testing

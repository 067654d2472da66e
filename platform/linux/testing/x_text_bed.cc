#include "platform/linux/testing/x_text_bed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/linux/poll_main_loop.h"

namespace velto::platform::linux_live::testing {

KeyReader::KeyReader(const std::string& display) : KeyReader(VELTO_X_KEY_READER, {"DISPLAY=" + display}) {}

KeyReader::KeyReader(const std::string& program, const std::vector<std::string>& environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  output_ = fds[0];
  std::string line;
  // Other lines (a keymap arriving) may come first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && !ready_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readLine(line, left)) break;
    ready_ = line == "ready";
  }
}

KeyReader::~KeyReader() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) close(output_);
}

bool KeyReader::readLine(std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    // Past the deadline it still takes what the reader has already written.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char chunk[256];
    ssize_t n = read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<SeenKey> KeyReader::presses(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (seen_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!readLine(line, left)) break;
    std::istringstream in(line);
    std::string word;
    SeenKey key;
    if (in >> word >> std::dec >> key.keycode >> std::hex >> key.state >> key.keysym && word == "press")
      seen_.push_back(key);
  }
  return seen_;
}

XTextBed::XTextBed() : loop_(newPollMainLoop()) {
  std::string error;
  connection_ = XcbConnection::open(*loop_, server_.name(), error);
  if (!connection_) throw std::runtime_error(error);
}

XTextBed::~XTextBed() = default;

bool XTextBed::runUntil(const std::function<bool()>& until, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = until();
  if (met) return true;
  auto check = loop_->repeatEvery(std::chrono::milliseconds(5), [&] {
    met = until();
    if (met || std::chrono::steady_clock::now() >= deadline) loop_->quit();
  });
  loop_->run();
  loop_->cancel(check);
  return met;
}

void XTextBed::runFor(std::chrono::milliseconds time) {
  loop_->postAfter(time, [this] { loop_->quit(); });
  loop_->run();
}

std::vector<unsigned> XTextBed::keysDown() {
  xcb_connection_t* c = xcb_connect(server_.name().c_str(), nullptr);
  std::vector<unsigned> down;
  if (xcb_query_keymap_reply_t* map = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    for (unsigned keycode = 0; keycode < 256; ++keycode)
      if (map->keys[keycode / 8] & (1u << (keycode % 8))) down.push_back(keycode);
    std::free(map);
  }
  xcb_disconnect(c);
  return down;
}

xcb_keysym_t XTextBed::keysymAt(unsigned keycode) {
  xcb_connection_t* c = xcb_connect(server_.name().c_str(), nullptr);
  xcb_keysym_t keysym = XCB_NO_SYMBOL;
  auto cookie = xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(keycode), 1);
  if (xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(c, cookie, nullptr)) {
    if (xcb_get_keyboard_mapping_keysyms_length(reply) > 0) keysym = xcb_get_keyboard_mapping_keysyms(reply)[0];
    std::free(reply);
  }
  xcb_disconnect(c);
  return keysym;
}

int XTextBed::run(const std::vector<std::string>& args) {
  pid_t pid = velto::testing::spawn(args, {"DISPLAY=" + server_.name(), "PATH=" + velto::testing::searchPath()}, true);
  if (pid < 0) return -1;
  return velto::testing::waitFor(pid, std::chrono::seconds(20));
}

}  // namespace velto::platform::linux_live::testing

#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Its own namespace, so a test can include it beside the desktop harness,
// whose helpers have the same names.
namespace velto::testing::sound {

// Runs argv with the given extra environment; answers the pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> all = env;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);  // later entries lose
  std::vector<char*> envp;
  for (const std::string& e : all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

inline int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A private PulseAudio server for one test: its own runtime, state and home
// folders under a fresh temporary folder, its socket there, no system
// daemon, no autospawn, no cookie (anonymous access on that socket only).
// Works as root and as a normal user. Removed with everything it made.
class SoundServer {
 public:
  enum class Inputs {
    pipe,         // a pipe source "mic" (the default input) fed through fifo()
    none,         // no source at all
    speakerOnly,  // only a sink, whose monitor becomes the default source
  };

  explicit SoundServer(Inputs inputs = Inputs::pipe) {
    char folder[] = "/tmp/velto-sound-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    for (const char* sub : {"run", "state", "home"}) std::filesystem::create_directory(dir_ / sub);
    chmod((dir_ / "run").c_str(), 0700);
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
        "--disable-shm=yes", "--log-target=file:" + (dir_ / "server.log").string(),
        "-L", "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1"};
    if (inputs == Inputs::pipe) {
      argv.push_back("-L");
      argv.push_back("module-pipe-source source_name=mic file=" + fifo() +
                     " format=float32le rate=48000 channels=1");
    }
    if (inputs == Inputs::speakerOnly) {
      argv.push_back("-L");
      argv.push_back("module-null-sink sink_name=speaker");
    }
    pid_ = spawn(argv, environment());
    if (pid_ < 0) throw std::runtime_error("cannot start pulseaudio");
    waitUntilListening();
  }

  ~SoundServer() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitFor(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // A server that stops answering: it keeps its socket, so clients connect
  // and then hear nothing.
  void freeze() { kill(pid_, SIGSTOP); }

  std::string socket() const { return (dir_ / "native").string(); }
  std::string fifo() const { return (dir_ / "mic.fifo").string(); }
  std::string address() const { return "unix:" + socket(); }

  // What a client of this server needs in its environment.
  std::vector<std::string> environment() const {
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
            "PULSE_STATE_PATH=" + (dir_ / "state").string(),
            "PULSE_CLIENTCONFIG=" + (dir_ / "client.conf").string(),
            "PULSE_SERVER=" + address(),
            "DBUS_SESSION_BUS_ADDRESS=",
            "DISPLAY="};
  }

  // pactl against this server; answers its exit status.
  int pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "-s", address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return waitFor(spawn(argv, environment()));
  }

 private:
  void waitUntilListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string path = socket();
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      // The socket listens before the later modules are loaded; pactl
      // answers only once the server runs.
      if (up && pactl({"info"}) == 0) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pulseaudio exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("pulseaudio did not start listening");
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace velto::testing::sound

namespace velto::testing {
using sound::SoundServer;
using sound::spawn;
using sound::waitFor;
}  // namespace velto::testing

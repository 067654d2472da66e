/*
 * Starts one of two programs as a child process and lets a test ask either one the same questions.
 * The probe reports through a state file that is read afresh on each call. velto-core is asked
 * over HTTP on the loopback address, with the port and token taken from the first line it prints.
 * Logs are files in the work folder, read whole when wanted.
 */
#include "tests/vm/live_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/vm/child.h"

namespace velto::vm {
namespace {

// A file that cannot be opened gives an empty string, so asking for the state before the probe has
// written any is harmless.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Codes 29 and 46 become "29+46", the part after "=" in the probe's --bind argument.
std::string codes(const std::vector<unsigned>& chord) {
  std::string text;
  for (unsigned c : chord) text += (text.empty() ? "" : "+") + std::to_string(c);
  return text;
}

std::string place(const BedControl& c) { return std::to_string(c.row) + "," + std::to_string(c.column); }

class Probe : public LiveRuntime {
 public:
  Probe(const RuntimePaths& paths, bool floor)
      : state_(paths.work + (floor ? "/floor.state" : "/probe.state")),
        log_(paths.work + (floor ? "/floor.log" : "/probe.log")) {
    std::vector<std::string> argv{paths.build + "/tests/vm/velto-vm-probe", "--state", state_, "--lock",
                                  paths.lockFile};
    if (floor) {
      argv.push_back("--floor");
    } else {
      // Row 1, column 2 with codes 29 and 46 is passed as "--bind 1,2=29+46". The floor gets no
      // bindings, as it forwards keys unchanged.
      argv.insert(argv.end(), {"--bind", place(kChord) + "=" + codes(kChordCodes)});
      argv.insert(argv.end(), {"--bind", place(kHeld) + "=" + codes(kHeldCodes)});
    }
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{}, false, log_);
    floor_ = floor;
  }
  std::string name() const override { return floor_ ? "floor" : "probe"; }
  pid_t pid() const override { return child_->pid(); }
  bool complete() const override { return false; }
  // The probe holds one node: its state is that node's.
  std::string grabState(const std::string&) override {
    std::string word = slurp(state_);
    // The file may say more than the state: "grabbed Some Keyboard" is cut to "grabbed", and
    // "failed Permission denied" to "failed".
    return word.substr(0, word.find_first_of(" \n"));
  }
  std::string log() const override { return slurp(log_); }
  bool alive() override { return child_->running(); }
  std::string pageState() override { return {}; }
  bool setLive(bool) override { return false; }

 private:
  std::string state_, log_;
  bool floor_ = false;
  std::unique_ptr<Child> child_;
};

// One POST to velto-core's API on 127.0.0.1; answers the body, empty when
// the call fails.
std::string post(int port, const std::string& token, const std::string& call, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" asks the server to end the stream after its answer, so the loop below
    // can read until end of file without parsing the answer's length.
    std::string request = "POST /api/" + call + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds without data end the reading; what has arrived by then is still used.
        if (poll(&p, 1, 2000) != 1) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  // The status line goes away with the headers, so callers judge success by the body alone.
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Steps are listed under the id of the control that starts them: one control types a text, the
// other presses Ctrl+C, waits and presses Ctrl+V. The settings hold this program twice, once under
// its name and once as the keyboard's own.
nlohmann::json chordProgram() {
  auto key = [](const char* chord) { return nlohmann::json{{"key", chord}}; };
  return {{"kind", "keyboard"},
          {"version", 2},
          {"name", "vm bed"},
          {"events",
           {{kText.id, {nlohmann::json{{"text", kTextTyped}}}},
            {kProgram.id, {key("Ctrl+C"), nlohmann::json{{"delay_ms", kProgramDelayMs}}, key("Ctrl+V")}}}}};
}

// The constructor returns only after the entry line has been read, so the port and token are set
// before any call to the API can be made.
class VeltoCore : public LiveRuntime {
 public:
  explicit VeltoCore(const RuntimePaths& paths) : log_(paths.work + "/velto-core.log") {
    std::string config = paths.work + "/settings.json";
    nlohmann::json settings = {
        {"bindings",
         {{"office",
           {{kChord.id, "key:Ctrl+Shift+K"}, {kHeld.id, "key:Alt+F9"}, {kKnobBound, "key:MediaPlayPause"}}}}},
        {"programs", {{"vm bed", chordProgram()}}},
        {"keyboard_program", chordProgram()},
        {"keyboard_program_enabled", true},
        {"keyboard_live", {{"enabled", true}}},
        {"weather_mode", "off"},
        {"pinned_profile", "office"},
    };
    // The temporary stream is closed at the end of this statement, so the settings are on disk
    // before the child starts.
    std::ofstream(config) << settings.dump();
    std::vector<std::string> env{"R63_TEST_CONFIG=" + config, "XDG_DATA_HOME=" + paths.dataHome,
                                 "HOME=" + paths.work};
    // The session's keymap comes from its display server: text is typed as
    // keys of that layout.
    if (!paths.display.empty()) env.push_back("DISPLAY=" + paths.display);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{paths.build + "/Velto.app/Contents/Helpers/velto-core", "--shell", "--parent",
                                 std::to_string(getpid())},
        env, true, log_);
    // The entry line: http://127.0.0.1:PORT/#token=TOKEN
    std::string line;
    char c;
    // Reading one byte at a time takes nothing past the newline. The 10 s limit applies to each
    // byte, and a timeout or the end of the output leaves the line as far as it came.
    pollfd p{child_->outputFd(), POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(child_->outputFd(), &c, 1) == 1 && c != '\n') line += c;
    auto colon = line.rfind(':'), slash = line.find("/#token=");
    if (colon == std::string::npos || slash == std::string::npos)
      throw std::runtime_error("velto-core gave no entry line: " + slurp(log_));
    port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
    token_ = line.substr(slash + 8);
  }
  std::string name() const override { return "velto-core"; }
  pid_t pid() const override { return child_->pid(); }
  bool complete() const override { return true; }
  std::string pageState() override { return post(port_, token_, "live", "{}"); }
  bool setLive(bool on) override {
    // Parsing without exceptions turns the empty body of a failed call into a discarded value,
    // which is no object and so answers false.
    auto answer = nlohmann::json::parse(
        post(port_, token_, "keyboard-live-enable", on ? R"({"enabled":true})" : R"({"enabled":false})"), nullptr, false);
    return answer.is_object() && answer.contains("config");
  }
  bool alive() override { return child_->running(); }
  std::string grabState(const std::string& node) override {
    std::string body = pageState();
    auto answer = nlohmann::json::parse(body, nullptr, false);
    // The start of an unexpected body is returned as the state, so that it shows up in a test's
    // failure message.
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("live") || !answer["live"].is_object())
      return "unknown answer: " + body.substr(0, 300);
    const auto& live = answer["live"];
    // A busy firmware tool outranks the device list, whatever that says about the node.
    if (live.value("firmware_busy", false)) return "firmware";
    // A missing list counts as empty. A node that is not listed is "gone", while one listed
    // without a grab word is "unknown".
    for (const auto& device : live.value("devices", nlohmann::json::array())) {
      if (device.is_object() && device.value("node", "") == node) return device.value("grab", "unknown");
    }
    return "gone";
  }
  std::string log() const override { return slurp(log_); }

 private:
  std::string log_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string token_;
};

}  // namespace

std::unique_ptr<LiveRuntime> startProbe(const RuntimePaths& paths, bool floor) {
  return std::make_unique<Probe>(paths, floor);
}

std::unique_ptr<LiveRuntime> startVeltoCore(const RuntimePaths& paths) { return std::make_unique<VeltoCore>(paths); }

}  // namespace velto::vm

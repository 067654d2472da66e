#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/shell/r63_shell.h"
#include "platform/testing/fake_desktop_app.h"
#include "platform/testing/fake_main_loop.h"

namespace velto::shell::testing {

// Keyboards the test lays out: each one has a Globe key and is readable or
// not; opened ones report the test's values.
class FakeKeyboards final : public platform::InputDevices {
 public:
  struct Keyboard {
    std::uint32_t device;
    bool readable = true;
    std::uint16_t vendor = 0x05AC;
    std::uint16_t product = 0x0250;
  };

  std::vector<platform::InputDeviceInfo> keyDevices(std::span<const std::uint16_t>) override {
    std::vector<platform::InputDeviceInfo> found;
    for (const Keyboard& k : keyboards) found.push_back({k.device, k.vendor, k.product, {0x1d0}});
    return found;
  }
  platform::OpenResult open(std::uint32_t device, std::span<const std::uint16_t>, OnValue onValue) override {
    for (const Keyboard& k : keyboards) {
      if (k.device != device) continue;
      if (!k.readable) return platform::OpenResult::denied;
      opened[device] = std::move(onValue);
      return platform::OpenResult::opened;
    }
    return platform::OpenResult::failed;
  }
  void close(std::uint32_t device) override { opened.erase(device); }

  // The Globe key of an opened keyboard goes down or up.
  void globe(std::uint32_t device, bool down) { opened.at(device)({device, 0x1d0, down ? 1 : 0}); }

  std::vector<Keyboard> keyboards;
  std::map<std::uint32_t, OnValue> opened;
};

// The shell on fakes of the desktop, the main loop and the service; one
// per test, or one per row of a table.
class ShellHarness {
 public:
  virtual ~ShellHarness() = default;

  static constexpr const char* goodLine = "http://127.0.0.1:8080/#token=0123456789abcdef\n";
  static constexpr const char* pageUrl = "http://127.0.0.1:8080/#token=0123456789abcdef";

  void start(std::vector<std::string> args = {}, const char* noHardware = nullptr) {
    noHardware_ = noHardware;
    process_ = processValues(std::move(args), [this](const char* name) -> const char* {
      if (std::string(name) == "R63_TEST_NO_HARDWARE") return noHardware_;
      if (std::string(name) == "R63_TEST_CONFIG") return config_;
      if (std::string(name) == "XDG_CONFIG_HOME") return configHome_.empty() ? nullptr : configHome_.c_str();
      return nullptr;
    }, "/opt/Velto.app");
    shell_ = std::make_unique<R63Shell>(process_, app_, loop_, launcher_, keyboards_,
                                        [this](const std::string& line) { lines_.push_back(line); });
    shell_->applicationDidFinishLaunching();
    loop_.runDue();
  }

  // Started with the page of the service loaded and the window focused.
  void startWithPage(std::vector<std::string> args = {}, const char* noHardware = nullptr) {
    start(std::move(args), noHardware);
    serviceWrites(goodLine);
    awaitLine();
    focusWindow();
  }

  void focusWindow() {
    app_.active = true;
    app_.window.visible = true;
    app_.window.setKey(true);
    loop_.runDue();
  }
  void unfocusWindow() {
    app_.active = false;
    app_.window.setKey(false);
    loop_.runDue();
  }

  // The page posts to its message handler.
  void post(const nlohmann::json& body, std::optional<std::string> from = std::string(pageUrl)) {
    shell_->didReceiveScriptMessage({"recordShortcut", true, std::move(from), body});
  }

  // The service side of the pipe.
  void serviceWrites(const std::string& bytes) {
    ASSERT_EQ(write(launcher_.writeEnd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void serviceClosesOutput() { launcher_.writeEnd = platform::UniqueFd(); }
  void serviceExits(platform::ExitStatus status) {
    launcher_.exitStatus = status;
    loop_.exitProcess(launcher_.pid);
  }

  // The reader thread posts its line to the loop; wait (in real time,
  // generously) until the shell has acted on it.
  void awaitLine() {
    for (int i = 0; i < 5000 && !shell_->entry && !shell_->didShowError && !shell_->quitting; ++i) {
      loop_.runDue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::string> alertMessages() {
    std::vector<std::string> messages;
    for (auto& alert : app_.alerts) messages.push_back(alert.message);
    return messages;
  }

  // The page calls made so far, as "function: arguments" lines, then
  // forgotten.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> calls;
    for (const auto& [body, arguments] : app_.web.calls) calls.push_back(body.substr(0, body.find('(')) + " " + arguments.dump());
    app_.web.calls.clear();
    return calls;
  }

  platform::testing::VirtualClock clock_;
  platform::testing::FakeMainLoop loop_{clock_};
  platform::testing::FakeDesktopApp app_;
  platform::testing::FakeLauncher launcher_;
  FakeKeyboards keyboards_;
  const char* noHardware_ = nullptr;
  const char* config_ = "/tmp/velto-test-config.json";
  std::string configHome_;
  Process process_;
  std::unique_ptr<R63Shell> shell_;
  std::vector<std::string> lines_;
};

class ShellTest : public ::testing::Test, public ShellHarness {};

}  // namespace velto::shell::testing

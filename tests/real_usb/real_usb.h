#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/umockdev/testbed.h"
#include "tests/upgrade/tool_run.h"

// One user's world for the shipped firmware tools on the real libusb and
// hidapi: a private data folder, a simulated bus and the umockdev test bed
// that shows it. The tools run from build/Velto.app as built, under
// umockdev's preload library, with nothing of the stand-ins on their path.
namespace velto::testing {

struct RealRun {
  ToolResult tool;                      // standard error without libusb's own lines
  std::vector<std::string> libusbLog;   // what libusb logged at warning level
  std::vector<std::string> leftOpen;    // descriptors on the test bed still open at exit
};

class RealUsbWorld {
 public:
  explicit RealUsbWorld(const sim::KeyboardOptions& keyboard, sim::umockdev::Options options = {});
  ~RealUsbWorld();
  RealUsbWorld(const RealUsbWorld&) = delete;
  RealUsbWorld& operator=(const RealUsbWorld&) = delete;

  sim::Bus& bus() { return *bus_; }
  sim::umockdev::Testbed& testbed() { return *testbed_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path upgradeFolder() const { return data_ / "Velto" / "Firmware Backups"; }
  std::filesystem::path journal() const { return upgradeFolder() / "active.json"; }

  // velto-update from the real bundle with one argument list.
  RealRun update(const std::vector<std::string>& args, Input input = Input::terminal,
                 const std::string& answer = "") const;
  // The environment a tool runs in here, with `extra` in front.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  // After a tool started with environment() has ended: what it left open.
  std::vector<std::string> leftOpen() const;
  // Waits until the test bed has seen every descriptor of an ended tool closed.
  void awaitClosed() const;
  // libusb's warnings among the lines of `err`, which keeps the rest.
  static std::vector<std::string> takeLibusbLog(std::string& err);

 private:
  std::filesystem::path root_, data_, probe_;
  std::unique_ptr<sim::Bus> bus_;
  std::unique_ptr<sim::umockdev::Testbed> testbed_;
};

// `text` with the data folder written DATA and every UUID written ID.
std::string normalized(const std::string& text, const std::filesystem::path& data);

}  // namespace velto::testing

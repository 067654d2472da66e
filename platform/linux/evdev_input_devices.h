#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "platform/input_device.h"
#include "platform/main_loop.h"

namespace velto::platform {

// Input devices through the kernel's evdev interface. Devices are listed
// from sysfs, which any user may read, so a keyboard shows up even when its
// node cannot be opened; a node opened for reading is watched on the main
// loop, which must outlive this object. The two folders are parameters so
// tests can lay out their own.
class EvdevInputDevices final : public InputDevices {
 public:
  explicit EvdevInputDevices(MainLoop& loop, std::filesystem::path sysClassInput = "/sys/class/input",
                             std::filesystem::path devInput = "/dev/input");
  ~EvdevInputDevices() override;
  EvdevInputDevices(const EvdevInputDevices&) = delete;
  EvdevInputDevices& operator=(const EvdevInputDevices&) = delete;

  std::vector<InputDeviceInfo> keyDevices(std::span<const std::uint16_t> codes) override;
  OpenResult open(std::uint32_t device, std::span<const std::uint16_t> codes, OnValue onValue) override;
  void close(std::uint32_t device) override;

 private:
  struct Device;
  // Reads what the device has to say, and stops watching it once it ends.
  void drain(std::uint32_t device);

  MainLoop& loop_;
  std::filesystem::path sysClassInput_;
  std::filesystem::path devInput_;
  std::map<std::uint32_t, std::unique_ptr<Device>> open_;
};

}  // namespace velto::platform

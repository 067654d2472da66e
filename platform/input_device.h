#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velto::platform {

// One key value read from an input device: the device it came from, the
// key code (Linux input event code) and the value (0 up, 1 down, 2 repeat).
struct InputValue {
  std::uint32_t device = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

// An input device that reports keys, as listed before anything is opened.
struct InputDeviceInfo {
  std::uint32_t device = 0;  // stable while the device stays attached
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // Those of the asked key codes the device can report.
  std::vector<std::uint16_t> keys;
};

enum class OpenResult {
  opened,
  denied,  // the device exists but this user may not read it
  failed,  // gone, or not a readable input device
};

// The keyboards attached to the machine, listed without opening them and
// opened one by one to receive their key values on the main loop.
class InputDevices {
 public:
  using OnValue = std::function<void(const InputValue&)>;

  virtual ~InputDevices() = default;
  // Devices able to report at least one of the given key codes.
  virtual std::vector<InputDeviceInfo> keyDevices(std::span<const std::uint16_t> codes) = 0;
  // Starts delivering the values of the given key codes from one device.
  // onValue runs on the main loop until close().
  virtual OpenResult open(std::uint32_t device, std::span<const std::uint16_t> codes, OnValue onValue) = 0;
  virtual void close(std::uint32_t device) = 0;
};

}  // namespace velto::platform

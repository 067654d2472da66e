/*
 * Merges the Globe keys of several keyboards into one stream of edges. start() picks and opens the
 * devices; from then on each value goes through onValue(), which updates the set of held keys and
 * calls onEdge_ only when that set becomes empty or stops being empty. The callbacks given to
 * open() capture this, so the reader must stay at one address until stop() has closed the devices.
 */
#include "desktop/capture/physical_globe_input.h"

#include <algorithm>
#include <utility>

namespace velto::capture {
namespace {

// The distinct key codes of the Globe usages.
constexpr std::array<std::uint16_t, 2> globeCodes{0x1d0, 0x248};

bool isGlobeCode(std::uint16_t code) {
  return std::find(globeCodes.begin(), globeCodes.end(), code) != globeCodes.end();
}

bool isProductKeyboard(const platform::InputDeviceInfo& info) {
  return info.vendor == productVendor && info.product == productId;
}

}  // namespace

PhysicalGlobeInput::PhysicalGlobeInput(platform::InputDevices& devices, std::function<void(bool)> onEdge)
    : source_(devices), onEdge_(std::move(onEdge)) {}

// The devices call back into this reader; they must let go of it first.
PhysicalGlobeInput::~PhysicalGlobeInput() { stop(); }

bool PhysicalGlobeInput::start() {
  for (const platform::InputDeviceInfo& info : source_.keyDevices(globeCodes)) {
    if (isProductKeyboard(info)) continue;
    if (std::none_of(info.keys.begin(), info.keys.end(), isGlobeCode)) continue;
    switch (source_.open(info.device, globeCodes, [this](const platform::InputValue& value) { onValue(value); })) {
      case platform::OpenResult::opened:
        devices_.push_back(info.device);
        break;
      case platform::OpenResult::denied:
        // Keep scanning: the flag reflects any qualifying keyboard.
        needsPermission_ = true;
        break;
      case platform::OpenResult::failed:
        break;
    }
  }
  return !devices_.empty();
}

void PhysicalGlobeInput::stop() {
  for (std::uint32_t device : devices_) source_.close(device);
  devices_.clear();
  heldElements_ = {};
}

void PhysicalGlobeInput::onValue(const platform::InputValue& value) {
  if (!isGlobeCode(value.code)) return;
  // The device number goes in the high half so that the same key on two keyboards counts twice:
  // KEY_FN on device 3 is 0x3000001d0, and its release leaves an entry of device 7 alone.
  const std::uint64_t element = static_cast<std::uint64_t>(value.device) << 32 | value.code;
  const bool wasEmpty = heldElements_.empty();
  if (value.value != 0) {
    heldElements_.insert(element);
  } else {
    heldElements_.erase(element);
  }
  if (heldElements_.empty() != wasEmpty) onEdge_(!heldElements_.empty());
}

}  // namespace velto::capture

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/capture/small_set.h"
#include "platform/input_device.h"

namespace velto::capture {

// A HID usage that identifies a Globe/Fn key, and the Linux key code the
// kernel gives it.
struct GlobeUsage {
  std::uint16_t usagePage;
  std::uint16_t usage;
  std::uint16_t code;
};

// The vendor top-case Fn key and the vendor keyboard Function key both
// arrive as KEY_FN (0x1d0); the consumer page's Next Keyboard Layout Select
// (the standard Globe key) as KEY_KBD_LAYOUT_NEXT (0x248).
inline constexpr std::array<GlobeUsage, 3> globeUsages{{
    {0xFF, 0x03, 0x1d0},
    {0xFF01, 0x03, 0x1d0},
    {0x0C, 0x29D, 0x248},
}};

// The product's own keyboard in its normal mode, which is left out.
inline constexpr std::uint16_t productVendor = 0x342D;
inline constexpr std::uint16_t productId = 0xE58F;

// Reads the physical Globe/Fn key of the attached keyboards and reports each
// change between "at least one Globe key is down" and "none is". The
// capture session makes one reader per capture start.
class PhysicalGlobeInput {
 public:
  PhysicalGlobeInput(platform::InputDevices& devices, std::function<void(bool)> onEdge);
  ~PhysicalGlobeInput();
  PhysicalGlobeInput(const PhysicalGlobeInput&) = delete;
  PhysicalGlobeInput& operator=(const PhysicalGlobeInput&) = delete;

  // Opens every keyboard with a Globe key except the product's own; true
  // when at least one is now delivering values. Call once, on a new reader.
  bool start();
  // Closes every opened keyboard and forgets the keys held, without an edge.
  void stop();

  // A keyboard with a Globe key was found that this user may not read.
  bool needsPermission() const { return needsPermission_; }

 private:
  void onValue(const platform::InputValue& value);

  platform::InputDevices& source_;
  std::function<void(bool)> onEdge_;
  std::vector<std::uint32_t> devices_;
  // Globe keys down, each as (device << 32) | key code.
  SmallSet<std::uint64_t> heldElements_;
  bool needsPermission_ = false;
};

}  // namespace velto::capture

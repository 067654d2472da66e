#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware/testing/wire_recorder.h"
#include "firmware/transport/discovery.h"
#include "platform/testing/virtual_clock.h"
#include "sim/bus.h"

namespace velto::firmware::testing {


// The message of the VeltoUpdate that `call` raises, or "" when it returns.
std::string failureOf(const std::function<void()>& call);

// A fresh tool "process" on a fresh simulated bus, on virtual time.
class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates a bus folder and opens the libusb context into process().bus;
  // a bus started earlier in the same test is finished first.
  sim::Bus& start(const std::vector<sim::KeyboardOptions>& keyboards,
                  const std::vector<sim::OtherDevice>& others = {});
  sim::Bus& bus() { return *bus_; }
  // Closes what the tool left open, ends the context, checks that nothing is
  // held and removes the folder.
  void finish();

  // No device reference and no libusb or hidapi handle left over.
  void expectNothingHeld(const std::string& after);

  // The first device of the keyboard's vendor in the list, whatever its
  // product, with one reference taken.
  DeviceRef anyKeyboardDevice();

  // Virtual time since the last mark().
  void mark() { marked_ = clock_.uptime(); }
  std::chrono::duration<double> sinceMark() { return clock_.uptime() - marked_; }

  platform::testing::VirtualClock clock_;

 private:
  std::filesystem::path dir_;
  std::optional<sim::Bus> bus_;
  std::chrono::nanoseconds marked_{};
};

}  // namespace velto::firmware::testing

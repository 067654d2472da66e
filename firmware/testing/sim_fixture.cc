/*
 * Gives each test a fresh process() on virtual time and a simulated bus in its own temporary
 * folder. start() creates the bus, exports its folder in VELTO_SIM_DIR and opens the libusb
 * context; finish() takes all of that down and checks for leaks. Since finish() runs at the head
 * of start() and again in TearDown(), it has to accept a fixture without a bus.
 */
#include "firmware/testing/sim_fixture.h"

#include <hidapi.h>
#include <libusb.h>
#include <stdlib.h>

#include <stdexcept>

#include "firmware/transport/bootloader.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"

namespace velto::firmware::testing {

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VeltoUpdate& failure) {
    return failure.what();
  }
  return "";
}

void SimBusTest::SetUp() {
  sim::useClock(clock_);
  process() = Process{};
  process().clock = &clock_;
  wire().clear();
}

void SimBusTest::TearDown() { finish(); }

sim::Bus& SimBusTest::start(const std::vector<sim::KeyboardOptions>& keyboards,
                            const std::vector<sim::OtherDevice>& others) {
  finish();
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "velto-bus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  dir_ = pattern;
  bus_.emplace(sim::Bus::create(dir_, keyboards, others));
  setenv("VELTO_SIM_DIR", dir_.c_str(), 1);
  EXPECT_EQ(libusb_init(&process().bus), 0);
  return *bus_;
}

void SimBusTest::finish() {
  // libusb wants device handles closed before their context ends, so this call precedes
  // libusb_exit.
  closeDfu();
  if (process().bus != nullptr) libusb_exit(process().bus);
  process().bus = nullptr;
  process().port.reset();
  wire().clear();
  // The counters are read through bus_, so the check comes after the clean-up but before the
  // reset.
  if (bus_) expectNothingHeld("the tool finished");
  bus_.reset();
  unsetenv("VELTO_SIM_DIR");
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void SimBusTest::expectNothingHeld(const std::string& after) {
  const sim::ResourceCounters resources = bus_->resources();
  EXPECT_EQ(resources.referencesHeld(), 0u) << "device references left after " << after;
  EXPECT_EQ(resources.handlesOpen(), 0u) << "handles left open after " << after;
}

DeviceRef SimBusTest::anyKeyboardDevice() {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(process().bus, &list);
  DeviceRef found;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == kVendorId)
      found.reset(libusb_ref_device(list[i]));
  }
  // Freeing with 1 drops the list's own reference on each device; `found` stays valid through the
  // extra one taken above.
  if (count >= 0) libusb_free_device_list(list, 1);
  return found;
}

}  // namespace velto::firmware::testing

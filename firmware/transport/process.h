#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

struct libusb_context;
struct libusb_device_handle;

namespace velto::firmware {

// The values one firmware operation shares across discovery, the bootloader
// protocol and image identification. The tool runs one operation per process
// on one thread, so they are process-wide and unlocked; keeping them in one
// struct lets a test start a fresh "process" by assigning Process{}.
struct Process {
  // The libusb context. The entry point creates it with libusb_init before
  // anything else and ends it with libusb_exit; every libusb call uses it.
  libusb_context* bus = nullptr;
  // Port identity ("2.1.4") of the keyboard being worked on, once known.
  std::optional<std::string> port;
  // The open bootloader, interface 0 claimed; set by attachDfu, cleared by
  // closeDfu.
  libusb_device_handle* handle = nullptr;
  // System uptime and sleeping for every polling loop and reply wait.
  platform::Clock* clock = &platform::systemClock();
};

Process& process();

}  // namespace velto::firmware

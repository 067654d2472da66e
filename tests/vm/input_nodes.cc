/*
 * Waits for input nodes to appear or vanish by looking again every 5 ms until a deadline. Two of
 * the searches go through udev's database, while the kernel's view comes straight from sysfs. All
 * of them hand a lookup to one shared loop, where an empty string means "not yet".
 */
#include "tests/vm/input_nodes.h"

#include <libudev.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace velto::vm {
namespace {

using Clock = std::chrono::steady_clock;

// Event nodes of initialized input devices for which `match` holds.
std::string findInitialized(const std::function<bool(udev_device*)>& match) {
  udev* u = udev_new();
  udev_enumerate* e = udev_enumerate_new(u);
  udev_enumerate_add_match_subsystem(e, "input");
  udev_enumerate_add_match_sysname(e, "event*");
  udev_enumerate_scan_devices(e);
  std::string found;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
    // The initialized check comes before `match`, whose properties udev fills in. The first match
    // is kept, but the loop runs on so that each device reference is dropped.
    if (d && udev_device_get_is_initialized(d) && udev_device_get_devnode(d) && match(d) && found.empty())
      found = udev_device_get_devnode(d);
    if (d) udev_device_unref(d);
  }
  udev_enumerate_unref(e);
  udev_unref(u);
  return found;
}

std::string waitFor(const std::function<std::string()>& look, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    // Looking comes before the clock check, so a zero timeout still gives one try.
    std::string node = look();
    if (!node.empty() || Clock::now() >= end) return node;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool property(udev_device* d, const char* name, const char* value) {
  const char* v = udev_device_get_property_value(d, name);
  return v && std::strcmp(v, value) == 0;
}

}  // namespace

std::string waitForKeyboardNode(std::chrono::milliseconds timeout) {
  return waitFor(
      [] {
        return findInitialized([](udev_device* d) {
          return property(d, "ID_VENDOR_ID", "342d") && property(d, "ID_MODEL_ID", "e58f") &&
                 property(d, "ID_INPUT_KEYBOARD", "1");
        });
      },
      timeout);
}

std::string waitForNamedNode(const std::string& name, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        return findInitialized([&](udev_device* d) {
          // The name belongs to the input device above the event node. The parent is borrowed from
          // `d`, so it is not released here.
          udev_device* input = udev_device_get_parent_with_subsystem_devtype(d, "input", nullptr);
          const char* n = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
          return n && name == n;
        });
      },
      timeout);
}

std::string waitForKernelKeyboardNode(std::chrono::milliseconds timeout) {
  namespace fs = std::filesystem;
  return waitFor(
      [] {
        // With an error code, an unreadable folder is an empty range and not an exception, and the
        // loop simply looks again.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/sys/class/input", error)) {
          std::string sysname = entry.path().filename();
          if (sysname.rfind("event", 0) != 0) continue;
          std::ifstream vendor(entry.path() / "device/id/vendor"), product(entry.path() / "device/id/product"),
              name(entry.path() / "device/name");
          std::string v, p, n;
          std::getline(vendor, v);
          std::getline(product, p);
          std::getline(name, n);
          bool consumer = n.find("Consumer Control") != std::string::npos;
          std::string node = "/dev/input/" + sysname;
          // Callers go on to open the path, so the sysfs entry is not enough: the node under /dev
          // must exist too.
          if (v == "342d" && p == "e58f" && !consumer && access(node.c_str(), F_OK) == 0) return node;
        }
        return std::string();
      },
      timeout);
}

bool waitForNodeGone(const std::string& devnode, std::chrono::milliseconds timeout) {
  // "/dev/input/event5" becomes "/sys/class/input/event5". The lookup below is inverted: it stays
  // empty while that entry exists and answers its path once it is gone, which ends the wait.
  std::string sys = "/sys/class/input/" + devnode.substr(devnode.rfind('/') + 1);
  return waitFor([&] { return access(sys.c_str(), F_OK) == 0 ? std::string() : sys; }, timeout) != "";
}

}  // namespace velto::vm

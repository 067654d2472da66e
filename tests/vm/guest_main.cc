// The guest's side of the real-kernel bed, run by the initramfs's /init
// chrooted into the host's root: starts udev, plugs the keyboard gadget,
// serves its firmware interface, starts the runtime under test and runs the
// scenario table (or, with --figures, measures). Every result is one line
// on the console, which the host parses:
//   vm-bed: PASS|FAIL|SKIP <scenario>: <detail>
//   vm-bed: done passed=N failed=N skipped=N at <uptime> s
//
// usage: velto-vm-guest --build DIR --runtime probe|velto-core [--figures KEYS]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/vm/bed.h"
#include "tests/vm/bed_config.h"
#include "tests/vm/child.h"
#include "tests/vm/figures.h"
#include "tests/vm/scenarios.h"

namespace {

using namespace std::chrono_literals;
using namespace velto::vm;

double uptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int run(const std::string& build, const std::string& runtime, int figureKeys) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  RuntimePaths paths{build, "/run/vm-bed", "", "/run/vm-bed/data", ""};
  std::string lockFolder = paths.dataHome + "/R63 AI/Firmware Backups";
  std::filesystem::create_directories(lockFolder);
  paths.lockFile = lockFolder + "/upgrade.lock";

  // The real udevd: the runtime finds the keyboard through udev's database
  // and monitor, as it does on a desktop.
  Child udevd({"/lib/systemd/systemd-udevd"}, {}, false, paths.work + "/udevd.log");
  std::printf("vm-bed: udevd started at %.2f s\n", uptime());

  // A desktop session's display server, whose keymap the runtime types
  // text with.
  std::unique_ptr<Child> xserver;
  if (runtime == "velto-core" && access("/usr/bin/Xvfb", X_OK) == 0) {
    xserver = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", ":42", "-nolisten", "tcp"},
                                      std::vector<std::string>{}, false, paths.work + "/xvfb.log");
    if (waitForFile("/tmp/.X11-unix/X42", 10s)) {
      paths.display = ":42";
      std::printf("vm-bed: X server :42 up at %.2f s\n", uptime());
    } else {
      std::printf("vm-bed: the X server did not start; text has no session keymap\n");
    }
  }

  Bed bed{paths, UsbGadget(), nullptr, nullptr, nullptr, ""};
  bed.gadget.plug();
  if (!waitForFile("/dev/hidg0", 5s) || !waitForFile("/dev/hidg1", 5s)) {
    std::printf("vm-bed: FAIL setup: the gadget's /dev/hidg0 and /dev/hidg1 did not appear\n");
    return 1;
  }
  Child rawHid({build + "/tests/vm/velto-vm-raw-hid", "/dev/hidg1", kKeymapChange}, {}, false,
               paths.work + "/raw-hid.log");
  bed.injector = std::make_unique<Injector>("/dev/hidg0");
  if (bed.waitKeyboard().empty()) {
    std::printf("vm-bed: FAIL setup: udev did not announce the keyboard 342d:e58f\n");
    return 1;
  }
  std::printf("vm-bed: keyboard %s announced by udev at %.2f s\n", bed.keyboardNode.c_str(), uptime());

  if (figureKeys > 0) {
    printFigures(bed, runtime, figureKeys);
    bed.stopRuntime();
    std::printf("vm-bed: done figures at %.2f s\n", uptime());
    return 0;
  }

  bed.startRuntime(runtime);
  if (bed.waitForwarding(5s) < 0) {
    std::printf("vm-bed: FAIL setup: %s did not take the keyboard (%s)\n%s\n", runtime.c_str(),
                bed.runtime->grabState(bed.keyboardNode).c_str(), bed.runtime->log().c_str());
    return 1;
  }
  std::printf("vm-bed: %s holds the keyboard at %.2f s\n", runtime.c_str(), uptime());

  int passed = 0, failed = 0, skipped = 0;
  for (const Scenario& s : scenarios()) {
    Outcome o;
    try {
      o = s.run(bed);
    } catch (const std::exception& e) {
      o = {Outcome::Kind::fail, e.what()};
    }
    const char* word = o.kind == Outcome::Kind::pass ? "PASS" : o.kind == Outcome::Kind::fail ? "FAIL" : "SKIP";
    (o.kind == Outcome::Kind::pass ? passed : o.kind == Outcome::Kind::fail ? failed : skipped)++;
    std::printf("vm-bed: %s %s%s%s\n", word, s.name, o.detail.empty() ? "" : ": ", o.detail.c_str());
  }
  if (failed > 0) {
    std::printf("--- %s's log\n%s\n--- raw HID server\n", runtime.c_str(), bed.runtime->log().c_str());
    std::ifstream rawLog(paths.work + "/raw-hid.log");
    for (std::string line; std::getline(rawLog, line);) std::printf("%s\n", line.c_str());
  }
  bed.stopRuntime();
  std::printf("vm-bed: done passed=%d failed=%d skipped=%d at %.2f s\n", passed, failed, skipped, uptime());
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string build, runtime = "probe";
  int figureKeys = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--build") build = argv[i + 1];
    else if (a == "--runtime") runtime = argv[i + 1];
    else if (a == "--figures") figureKeys = std::atoi(argv[i + 1]);
  }
  if (build.empty() || (runtime != "probe" && runtime != "velto-core")) {
    std::fprintf(stderr, "usage: velto-vm-guest --build DIR --runtime probe|velto-core [--figures KEYS]\n");
    return 2;
  }
  try {
    return run(build, runtime, figureKeys);
  } catch (const std::exception& e) {
    std::printf("vm-bed: FAIL setup: %s\n", e.what());
    return 1;
  }
}

// The shipped velto-update on the real libusb and hidapi against the
// emulated keyboard, each case beside the same case on the stand-ins: the
// messages, the exit status and what happened to the keyboard and the
// backups must be the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/buildset.h"
#include "tests/real_usb/real_usb.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;

int opens(const std::vector<sim::umockdev::NodeReport>& nodes, const std::string& kind) {
  int total = 0;
  for (const auto& n : nodes) total += n.kind == kind ? n.opens : 0;
  return total;
}

// After every run: nothing left open by the tool, no device reference or
// handle reported by libusb's own exit, nothing still open on the test bed.
void expectClean(const RealRun& run, RealUsbWorld& world) {
  EXPECT_EQ(run.leftOpen, std::vector<std::string>{});
  for (const std::string& line : run.libusbLog) {
    EXPECT_EQ(line.find("still referenced"), std::string::npos) << line;
    EXPECT_EQ(line.find("left some devices open"), std::string::npos) << line;
  }
  for (const auto& n : world.testbed().nodes()) {
    EXPECT_EQ(n.openNow, 0) << n.devnode;
    EXPECT_EQ(n.usbfs.claimedNow, 0) << n.devnode;
  }
}

TEST(RealUsb, StatusReadsTheRawHidInterfaceOnly) {
  sim::KeyboardOptions options;
  options.revision = 35;
  RealUsbWorld world(options);
  RealRun run = world.update({"--status"});
  EXPECT_EQ(run.tool.status, 0) << run.tool.out << run.tool.err;
  EXPECT_EQ(run.tool.out, "Velto v1.0（主控 1.35） · USB 1.1（只读）\n");
  EXPECT_EQ(run.tool.err, "");
  auto nodes = world.testbed().nodes();
  EXPECT_EQ(opens(nodes, "hidraw keyboard"), 0);
  EXPECT_EQ(opens(nodes, "hidraw raw"), 1);
  EXPECT_EQ(world.bus().status().counters.count("identityQuery"), 1u);
  expectClean(run, world);
}

}  // namespace
}  // namespace velto::testing

// The shipped velto-update on the real libusb and hidapi against the
// emulated keyboard. Each case is played twice, here and on the stand-in
// libraries (the scratch bundle of tests/upgrade): messages, exit status and
// what became of the keyboard, the journal and the backups must agree.
// Every run on the test bed must also end with nothing left open.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "sim/buildset.h"
#include "sim/digest.h"
#include "tests/real_usb/real_usb.h"
#include "tests/upgrade/sandbox.h"

namespace velto::testing {
namespace {
namespace fs = std::filesystem;
using sim::umockdev::NodeReport;

constexpr const char* kUpdateText = "将有线键盘更新至 Velto v1.0。升级将写入主控，期间请保持键盘和电脑供电。\n";
constexpr const char* kUpdatePrompt = "请输入 UPDATE 并按回车，直接回车可取消：";
constexpr std::uint8_t kReadPage = 0x72, kWritePage = 0x6A;

// What one run left: its output with private paths written out, and the
// keyboard, journal and backups after it.
struct Outcome {
  int status = -1;
  std::string out, err;
  sim::Mode mode = sim::Mode::absent;
  std::string flash;  // digest
  std::string journalPhase;
  std::size_t backups = 0;
  std::map<std::string, std::uint64_t> requests;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "status " << o.status << "\nout:\n" << o.out << "err:\n" << o.err << "mode " << static_cast<int>(o.mode)
     << " flash " << o.flash << " journal '" << o.journalPhase << "' backups " << o.backups << "\nrequests:";
  for (const auto& [name, count] : o.requests) os << " " << name << "=" << count;
  return os << "\n";
}

// One of the two ways to the same keyboard.
class Front {
 public:
  virtual ~Front() = default;
  virtual sim::Bus& bus() = 0;
  virtual fs::path data() const = 0;
  virtual ToolResult run(const std::vector<std::string>& args, const std::string& answer) = 0;

  Outcome play(const std::vector<std::string>& args, const std::string& answer = "") {
    ToolResult result = run(args, answer);
    Outcome o;
    o.status = result.status;
    o.out = normalized(result.out, data());
    o.err = normalized(result.err, data());
    sim::KeyboardStatus status = bus().status();
    o.mode = status.mode;
    const sim::Bytes flash = bus().flash();
    o.flash = sim::hexDigest(flash.data(), flash.size());
    const fs::path folder = data() / "Velto" / "Firmware Backups";
    if (fs::exists(folder / "active.json")) {
      o.journalPhase = nlohmann::json::parse(readBytes(folder / "active.json")).value("phase", "?");
    }
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) o.backups += entry.is_directory() ? 1 : 0;
    }
    for (const char* name : {"identify", "readPage", "erasePage", "writePage", "leave", "identityQuery",
                             "bootSwitch"}) {
      o.requests[name] = status.counters.count(name);
    }
    return o;
  }
};

class RealFront final : public Front {
 public:
  explicit RealFront(const sim::KeyboardOptions& options, sim::umockdev::Options host = {})
      : world(options, std::move(host)) {}
  sim::Bus& bus() override { return world.bus(); }
  fs::path data() const override { return world.data(); }
  ToolResult run(const std::vector<std::string>& args, const std::string& answer) override {
    RealRun run = world.update(args, Input::terminal, answer);
    expectNothingLeftOpen(run);
    return run.tool;
  }

  // Nothing still open at the tool's exit, no device reference or handle
  // that libusb's own exit found, no descriptor or claim the test bed still
  // counts.
  void expectNothingLeftOpen(const RealRun& run) {
    EXPECT_EQ(run.leftOpen, std::vector<std::string>{});
    for (const std::string& line : run.libusbLog) {
      EXPECT_EQ(line.find("still referenced"), std::string::npos) << line;
      EXPECT_EQ(line.find("left some devices open"), std::string::npos) << line;
    }
    for (const NodeReport& n : world.testbed().nodes()) {
      EXPECT_EQ(n.openNow, 0) << n.devnode;
      EXPECT_EQ(n.usbfs.claimedNow, 0) << n.devnode;
    }
  }

  int opens(const std::string& kind) {
    int total = 0;
    for (const NodeReport& n : world.testbed().nodes()) total += n.kind == kind ? n.opens : 0;
    return total;
  }

  RealUsbWorld world;
};

class StandinFront final : public Front {
 public:
  explicit StandinFront(const sim::KeyboardOptions& options) : bus_(box_.keyboard(options)) {}
  sim::Bus& bus() override { return bus_; }
  fs::path data() const override { return box_.data(); }
  ToolResult run(const std::vector<std::string>& args, const std::string& answer) override {
    return box_.run(args, Input::terminal, answer);
  }

 private:
  Sandbox box_;
  sim::Bus bus_;
};

using Steps = std::function<std::vector<Outcome>(Front&)>;

// Plays `steps` on both fronts; returns the real front's outcomes.
std::vector<Outcome> expectSameOnBoth(const sim::KeyboardOptions& options, const Steps& steps,
                                      RealFront* real = nullptr) {
  std::unique_ptr<RealFront> own;
  if (!real) {
    own = std::make_unique<RealFront>(options);
    real = own.get();
  }
  std::vector<Outcome> onReal = steps(*real);
  StandinFront standin(options);
  std::vector<Outcome> onStandin = steps(standin);
  EXPECT_EQ(onReal, onStandin);
  return onReal;
}

sim::KeyboardOptions keyboard(int revision, std::vector<sim::Fault> faults = {}) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.faults = std::move(faults);
  return options;
}

TEST(RealUsbUpdate, StatusOpensOnlyTheRawHidInterface) {
  RealFront real(keyboard(35));
  auto outcomes = expectSameOnBoth(keyboard(35), [](Front& f) { return std::vector{f.play({"--status"})}; }, &real);
  EXPECT_EQ(outcomes[0].out, "Velto v1.0（主控 1.35） · USB 1.1（只读）\n");
  // The keyboard interface has a hidraw node of its own; it is never opened.
  EXPECT_EQ(real.opens("hidraw keyboard"), 0);
  EXPECT_EQ(real.opens("hidraw raw"), 1);
  EXPECT_EQ(real.opens("usbfs"), 0);
}

TEST(RealUsbUpdate, UpgradesFrom35WithBackupJournalAndDoubleReads) {
  RealFront real(keyboard(35));
  auto outcomes = expectSameOnBoth(
      keyboard(35), [](Front& f) { return std::vector{f.play({"--update"}, "UPDATE"), f.play({"--status"})}; },
      &real);
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_EQ(outcomes[0].out, std::string(kUpdateText) + kUpdatePrompt +
                                 "正在双读主闪存并核对优化样机指纹…\n"
                                 "本机备份：DATA/Velto/Firmware Backups/ID\n"
                                 "正在更新应用区并逐页校验…\n"
                                 "全片校验通过，等待键盘重启…\n"
                                 "升级成功，已收到 Velto v1.0 的实机回应。\n");
  EXPECT_EQ(outcomes[0].journalPhase, "");
  EXPECT_EQ(outcomes[0].backups, 1u);
  // Two double reads of the whole flash, a read before and after each of
  // the 162 program pages, which all differ.
  EXPECT_EQ(outcomes[0].requests.at("readPage"), 4u * 1024 + 2 * 162);
  EXPECT_EQ(outcomes[0].requests.at("writePage"), 162u);
  EXPECT_EQ(real.bus().flash(), sim::revisionImage(36));
  EXPECT_EQ(outcomes[1].out, "Velto v1.0（主控 1.36） · USB 1.1（只读）\n");
  const fs::path folder = real.world.upgradeFolder();
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(readBytes(entry.path() / "before.bin"), sim::revisionImage(35));
  }
  // Found through the switch and after Leave, each on a new device number.
  EXPECT_EQ(real.opens("usbfs"), 1);
  EXPECT_EQ(real.opens("hidraw keyboard"), 0);
}

struct Case {
  const char* name;
  sim::KeyboardOptions keyboard;
  std::vector<std::string> args;
  const char* answer;
  const char* err;
};

class RealUsbCase : public ::testing::TestWithParam<Case> {};

TEST_P(RealUsbCase, EndsAsOnTheStandIns) {
  const Case& row = GetParam();
  auto outcomes = expectSameOnBoth(row.keyboard, [&](Front& f) { return std::vector{f.play(row.args, row.answer)}; });
  EXPECT_EQ(outcomes[0].err, row.err);
}

sim::KeyboardOptions withTwoRawHidInterfaces() {
  sim::KeyboardOptions options = keyboard(35);
  options.application.rawHidInterfaces = 2;
  return options;
}

sim::KeyboardOptions reporting(int revision, int reported) {
  sim::KeyboardOptions options = keyboard(revision);
  options.application.reportedRevision = reported;
  options.application.productString = "Velto";
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealUsbCase,
    ::testing::Values(
        Case{"AlreadyAt36", keyboard(36), {"--update"}, "UPDATE", ""},
        Case{"TwoRawHidInterfaces", withTwoRawHidInterfaces(), {"--status"}, "", "Velto 专用接口数量异常。\n"},
        // The reply to the first page read never comes: the 2.5 s timeout.
        Case{"TransferTimesOut", keyboard(35, {{sim::FaultKind::noReply, sim::Channel::bootloader, 1, kReadPage}}),
             {"--update"}, "UPDATE", "引导器未正确应答，已停止当前操作。\n"},
        // The cable goes while a page read waits for its reply.
        Case{"GoneDuringABulkTransfer",
             keyboard(35, {{sim::FaultKind::cutCableAfter, sim::Channel::bootloader, 300, kReadPage}}), {"--update"},
             "UPDATE", "引导器未正确应答，已停止当前操作。\n"},
        // Nothing written yet: the keyboard restarts with its old firmware.
        Case{"FlashOfAnotherRevision", reporting(34, 35), {"--update"}, "UPDATE",
             "读回的程序与进入升级前的身份不同，已停止。\n"},
        // A page write fails: rolled back in the bootloader, restarted, confirmed.
        Case{"PageWriteFails", keyboard(35, {{sim::FaultKind::fail, sim::Channel::bootloader, 40, kWritePage}}),
             {"--update"}, "UPDATE", "向升级设备写入命令失败。\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealUsbUpdate, ACutInTheMiddleIsRolledBackByTheNextRun) {
  const sim::KeyboardOptions options =
      keyboard(35, {{sim::FaultKind::cutCableAfter, sim::Channel::bootloader, 40, kWritePage}});
  RealFront real(options);
  auto outcomes = expectSameOnBoth(
      options,
      [](Front& f) {
        std::vector<Outcome> steps{f.play({"--update"}, "UPDATE")};
        f.bus().plug();  // the user plugs the cable back in
        steps.push_back(f.play({"--update"}, "RECOVER"));
        return steps;
      },
      &real);
  // The rollback in place found no bootloader; the journal stays for the next run.
  EXPECT_EQ(outcomes[0].status, 1);
  EXPECT_EQ(outcomes[0].err, "未识别到同一 USB 端口的目标键盘。\n");
  EXPECT_EQ(outcomes[0].journalPhase, "writing");
  // Half-written flash runs nothing, so it comes back in its bootloader.
  EXPECT_EQ(outcomes[1].status, 0);
  EXPECT_EQ(outcomes[1].journalPhase, "");
  EXPECT_EQ(real.bus().flash(), sim::revisionImage(35));
  EXPECT_EQ(outcomes[1].mode, sim::Mode::application);
}

// The bootloader's interface is bound to a kernel driver at every
// appearance: libusb detaches it to claim the interface and gives it back
// on release.
TEST(RealUsbUpdate, AKernelDriverOnTheBootloaderIsDetachedAndGivenBack) {
  const sim::umockdev::Options host{.bootloaderDriver = "usbtest"};
  // The first double read fails: the bootloader stays, the tool releases it.
  const sim::KeyboardOptions options = keyboard(35, {{sim::FaultKind::corrupt, sim::Channel::bootloader, 1, kReadPage}});
  RealFront real(options, host);
  auto outcomes =
      expectSameOnBoth(options, [](Front& f) { return std::vector{f.play({"--update"}, "UPDATE")}; }, &real);
  EXPECT_EQ(outcomes[0].err, "主闪存的两次独立读取不一致。\n");
  EXPECT_EQ(outcomes[0].mode, sim::Mode::bootloader);
  int usbfsNodes = 0;
  for (const NodeReport& n : real.world.testbed().nodes()) {
    if (n.kind != "usbfs" || n.productId != 0xDFA0) continue;
    ++usbfsNodes;
    EXPECT_EQ(n.usbfs.driver.detached, 1);
    EXPECT_EQ(n.usbfs.driver.reattached, 1);
    EXPECT_TRUE(n.usbfs.driver.bound);
    EXPECT_EQ(n.usbfs.claims, 1);
  }
  EXPECT_EQ(usbfsNodes, 1);
}

TEST(RealUsbUpdate, UpgradesThroughABootloaderBoundToAKernelDriver) {
  RealFront real(keyboard(34), {.bootloaderDriver = "usbtest"});
  Outcome outcome = real.play({"--update"}, "UPDATE");
  EXPECT_EQ(outcome.status, 0) << outcome;
  EXPECT_EQ(real.bus().flash(), sim::revisionImage(36));
}

}  // namespace
}  // namespace velto::testing

namespace velto::testing {
namespace {

// The count of what a tool leaves open sees a node left open.
TEST(RealUsbUpdate, AHandleLeftOpenAtExitIsSeen) {
  RealFront real(keyboard(35));
  // perl (essential in Debian) ends through exit(), as the tools do; the
  // duplicate is a descriptor perl itself never closes.
  ToolRun run{.argv = {"/usr/bin/perl", "-MPOSIX", "-e",
                       "open(NODE, \"+<\", \"/dev/hidraw1\") or die; POSIX::dup(fileno(NODE)); exit 0"},
              .environment = real.world.environment(),
              .input = Input::terminal,
              .answer = ""};
  EXPECT_EQ(runTool(run).status, 0);
  const std::vector<std::string> left = real.world.leftOpen();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("/dev/pts/", 0), 0u) << left[0];
}

}  // namespace
}  // namespace velto::testing

// The identity and VIA reads through the system's hidapi, on the simulated
// keyboard's raw-HID node in a umockdev test bed.
#include "platform/linux/hidraw_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "sim/bus.h"
#include "sim/umockdev/testbed.h"

namespace velto::platform::linux_live {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class HidrawIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    testbed.reset();
    fs::remove_all(root);
  }
  std::string show(const sim::KeyboardOptions& keyboard) {
    bus = std::make_unique<sim::Bus>(sim::Bus::create(root / "bus", {keyboard}));
    testbed = std::make_unique<sim::umockdev::Testbed>(root / "bus");
    for (const auto& node : testbed->nodes())
      if (node.kind == "hidraw raw" && node.present) return node.devnode;
    ADD_FAILURE() << "no raw-HID node";
    return {};
  }
  std::array<std::uint16_t, 12> layer0() const {
    const sim::Bytes keymap = bus->keymap();
    std::array<std::uint16_t, 12> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
      keys[i] = static_cast<std::uint16_t>(keymap[2 * i] << 8 | keymap[2 * i + 1]);
    return keys;
  }

  fs::path root;
  std::unique_ptr<sim::Bus> bus;
  std::unique_ptr<sim::umockdev::Testbed> testbed;
  std::unique_ptr<KeyboardIdentity> identity = newHidrawKeyboardIdentity();
};

TEST_F(HidrawIdentityTest, OptimizedBuildGivesItsRevisionAndLayerZero) {
  const std::string node = show({});
  bus->setKeycode(0, 1, 5, 0x0029);  // Escape on the bottom right
  bus->setKeycode(1, 0, 0, 0x0004);  // another layer: not read
  bus->setEncoderKeycode(0, 1, true, 0x00A9);  // the lever clockwise: volume up
  bus->setEncoderKeycode(1, 1, true, 0x0005);  // another layer: not read
  const KeyboardFirmwareInfo info = identity->read(node);
  EXPECT_EQ(info.revision, 36);
  ASSERT_TRUE(info.via);
  EXPECT_EQ(info.layer0, layer0());
  EXPECT_EQ(info.layer0[11], 0x0029);
  EXPECT_EQ(bus->status().counters.count("viaGetKeycode"), 12u);
  ASSERT_TRUE(info.encodersRead);
  const sim::Bytes encoders = bus->encoders();
  for (std::size_t e = 0; e < 2; ++e)
    for (std::size_t cw = 0; cw < 2; ++cw)
      EXPECT_EQ(info.encoders[e][cw], encoders[4 * e + 2 * cw] << 8 | encoders[4 * e + 2 * cw + 1]) << e << cw;
  EXPECT_EQ(info.encoders[1][1], 0x00A9);
}

// A firmware whose VIA has no encoder command still gives its keymap.
TEST_F(HidrawIdentityTest, EncodersUnknownToTheFirmware) {
  const std::string node = show({});
  // The request 0x14 0x00 0x00 0x00 comes back with 0xFF in front.
  sim::Bytes unhandled(32, 0);
  unhandled[0] = 0xFF;
  std::vector<sim::ScriptedReply> script(14, sim::ScriptedReply{true, {}});  // identity, protocol, 12 keys
  script.push_back({false, {unhandled}});
  bus->scriptReplies(script);
  const auto start = Clock::now();
  const KeyboardFirmwareInfo info = identity->read(node);
  EXPECT_TRUE(info.via);
  EXPECT_FALSE(info.encodersRead);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HidrawIdentityTest, FactoryBuildHasNoRevisionButAnswersVia) {
  sim::KeyboardOptions factory;
  factory.factory = true;
  const std::string node = show(factory);
  const auto start = Clock::now();
  const KeyboardFirmwareInfo info = identity->read(node);
  EXPECT_EQ(info.revision, std::nullopt);
  EXPECT_TRUE(info.via);
  EXPECT_EQ(info.layer0, layer0());
  // The unknown query is answered at once, never waited out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

// Each bad answer to the keymap part: the factory table is used instead.
TEST_F(HidrawIdentityTest, MalformedViaIsNoVia) {
  struct Case {
    const char* name;
    std::vector<sim::ScriptedReply> script;  // after the identity query's own reply, before the model's own
  };
  sim::Bytes protocol11(32, 0);
  protocol11[0] = 0x01;
  protocol11[2] = 0x0B;
  sim::Bytes shortKey(31, 0);
  shortKey[0] = 0x04;
  sim::Bytes wrongEcho(32, 0);
  wrongEcho[0] = 0x04;
  wrongEcho[3] = 0x05;  // answers column 5 to a request for column 0
  sim::Bytes oldProtocol = protocol11;
  oldProtocol[2] = 0x08;
  const std::vector<Case> cases = {
      {"protocol too old", {{false, {oldProtocol}}}},
      {"short keycode reply", {{false, {protocol11}}, {false, {shortKey}}}},
      {"reply for another key", {{false, {protocol11}}, {false, {wrongEcho}}}},
      {"silence for a key", {{false, {protocol11}}, {false, {}}}},
  };
  const std::string node = show({});
  // The waits are what is bounded, not their length: short ones keep this quick.
  identity = newHidrawKeyboardIdentity(std::chrono::milliseconds(200));
  for (const Case& c : cases) {
    std::vector<sim::ScriptedReply> script = {{true, {}}};
    script.insert(script.end(), c.script.begin(), c.script.end());
    // The model's own answers from then on: only the bad one can spoil the read.
    script.insert(script.end(), 20, sim::ScriptedReply{true, {}});
    bus->scriptReplies(script);
    const KeyboardFirmwareInfo info = identity->read(node);
    EXPECT_EQ(info.revision, 36) << c.name;
    EXPECT_FALSE(info.via) << c.name;
  }
}

TEST_F(HidrawIdentityTest, NoNodeNoAnswer) {
  const std::string node = show({});
  bus->unplug();
  testbed->sync();
  const auto start = Clock::now();
  const KeyboardFirmwareInfo info = identity->read(node);
  EXPECT_EQ(info.revision, std::nullopt);
  EXPECT_FALSE(info.via);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(identity->read("").via);
}

}  // namespace
}  // namespace velto::platform::linux_live

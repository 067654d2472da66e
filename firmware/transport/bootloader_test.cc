/*
 * Runs the bootloader functions against a simulated USB bus and checks their results, their
 * failure messages and the exact bytes they send. The fixture's open() connects to a keyboard in
 * its bootloader and then clears the record, so wire() holds only the traffic of the calls that
 * follow. Several tests are tables in which a row changes a descriptor, arms a fault or picks an
 * argument and names the message that failureOf must return. Rows that leave a handle open end
 * with closeDfu and expectNothingHeld, so nothing carries over into the next row.
 */
#include "firmware/transport/bootloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/testing/sim_fixture.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"
#include "sim/buildset.h"

namespace velto::firmware {
namespace {

using testing::failureOf;
using testing::Sent;
using testing::wire;

constexpr const char* kNoAnswer = "引导器未正确应答，已停止当前操作。";
constexpr const char* kNotSent = "向升级设备写入命令失败。";
constexpr const char* kBadRange = "无效读取范围。";

using Bytes = std::vector<std::uint8_t>;

// Ports {1} on bus 1 is the place the tests write as "1.1".
sim::KeyboardOptions bootloaderOn(std::vector<std::uint8_t> ports, int revision = 34) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.bus = 1;
  options.ports = std::move(ports);
  options.startInBootloader = true;
  return options;
}

// The tests' own encoder, so a mistake in putLittleEndian shows up as a difference: 0x08000100
// gives 00 01 00 08.
Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Ten bytes: the command, three zeros, the absolute address and the length 256 as 00 01.
Bytes readRequest(std::uint32_t offset) {
  return concat({{0x72, 0, 0, 0}, le32(0x08000000 + offset), {0x00, 0x01}});
}

// The last word is a count of pages, so it is 1 and not 256.
Bytes eraseRequest(std::uint32_t offset) {
  return concat({{0x5E, 0, 0, 0}, le32(0x08000000 + offset), le32(1)});
}

// Here the last word before the data is a count of bytes. The image must reach offset + 256.
Bytes writeRequest(std::uint32_t offset, const Bytes& image) {
  return concat({{0x6A, 0, 0, 0}, le32(0x08000000 + offset), le32(256),
                 Bytes(image.begin() + offset, image.begin() + offset + 256)});
}

// Offsets of the bulk requests of one command byte, in the order sent.
std::vector<std::uint32_t> offsetsOf(std::uint8_t command) {
  // Requests under eight bytes, such as the two-byte identify, carry no address and are passed
  // over. Bytes 4 to 7 are joined low byte first and the flash base is taken off: 00 A1 00 08
  // gives 0xA100. The cast keeps the top byte from being shifted into the sign bit of an int.
  std::vector<std::uint32_t> offsets;
  for (const Sent& sent : wire())
    if (!sent.hid && sent.bytes.size() >= 8 && sent.bytes[0] == command)
      offsets.push_back((sent.bytes[4] | sent.bytes[5] << 8 | sent.bytes[6] << 16 |
                         static_cast<std::uint32_t>(sent.bytes[7]) << 24) - 0x08000000);
  return offsets;
}

class BootloaderTest : public testing::SimBusTest {
 protected:
  // A keyboard in its bootloader on port 1.1, attached and identified.
  void open(sim::KeyboardOptions options = bootloaderOn({1})) {
    start({options});
    // Set before the search, which takes it as an argument; sameDfu reads it again later.
    process().port = "1.1";
    connectDfu(findDevice(kBootloaderProduct, process().port, false));
    // Drops the identify exchange made by connectDfu, so tests can count requests from zero.
    wire().clear();
  }
};

TEST_F(BootloaderTest, AttachChecksEveryDescriptorAndString) {
  struct Case {
    const char* what;
    void (*change)(sim::BootloaderLook&);
    const char* failure;
    // True where attachDfu gets past the open: on success, and when the strings or the claim fail.
    bool leavesHandle;
  };
  constexpr const char* kDescriptor = "升级设备描述与目标不一致。";
  constexpr const char* kInterface = "设备升级接口与 Velto 不符。";
  constexpr const char* kNames = "厂家或升级设备名称不匹配。";
  // The first row changes nothing and expects an empty message, which stands for success. The
  // manufacturer row lacks only the final dot and the product row has one character too many, so a
  // prefix comparison would not pass both.
  const Case cases[] = {
      {"the real chip", [](sim::BootloaderLook&) {}, "", true},
      {"product id", [](sim::BootloaderLook& l) { l.productId = 0xDFA1; }, kDescriptor, false},
      {"two configurations", [](sim::BootloaderLook& l) { l.numConfigurations = 2; }, kDescriptor, false},
      {"control packet size", [](sim::BootloaderLook& l) { l.maxPacketSize0 = 8; }, kDescriptor, false},
      {"configuration unreadable", [](sim::BootloaderLook& l) { l.configUnreadable = true; },
       "无法读取升级设备描述。", false},
      {"configuration value", [](sim::BootloaderLook& l) { l.configurationValue = 2; }, kInterface, false},
      {"interface class", [](sim::BootloaderLook& l) { l.interfaceClass = 0xFE; }, kInterface, false},
      {"interface subclass", [](sim::BootloaderLook& l) { l.interfaceSubClass = 0x01; }, kInterface, false},
      {"endpoint packet size", [](sim::BootloaderLook& l) { l.endpointPacketSize = 32; }, kInterface, false},
      {"OUT endpoint", [](sim::BootloaderLook& l) { l.outEndpoint = 0x02; }, kInterface, false},
      {"IN endpoint", [](sim::BootloaderLook& l) { l.inEndpoint = 0x82; }, kInterface, false},
      {"manufacturer", [](sim::BootloaderLook& l) { l.manufacturer = "Westberry Tech"; }, kNames, true},
      {"product with extra characters",
       [](sim::BootloaderLook& l) { l.product = "WB Device in DFU Mode2"; }, kNames, true},
      {"open refused", [](sim::BootloaderLook& l) { l.openFails = true; }, "无法打开 Velto 引导器。", false},
      {"interface busy", [](sim::BootloaderLook& l) { l.claimBusy = true; }, "升级接口被其他程序占用。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::KeyboardOptions options = bootloaderOn({1});
    c.change(options.bootloader);
    start({options});
    {
      // The search is not by product id, because one row changes that id. The block gives the
      // reference back before the check that nothing is held.
      DeviceRef device = anyKeyboardDevice();
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(failureOf([&] { attachDfu(device.get()); }), c.failure);
    }
    EXPECT_EQ(process().handle != nullptr, c.leavesHandle);
    // Attaching reads descriptors and strings but sends no bulk request; the first one belongs to
    // identify.
    EXPECT_TRUE(wire().empty());
    // Also called on rows without a handle, where it must do nothing.
    closeDfu();
    EXPECT_EQ(process().handle, nullptr);
    expectNothingHeld(c.what);
  }
}

TEST_F(BootloaderTest, ConnectGivesTheReferenceBackAlsoWhenAttachFails) {
  sim::KeyboardOptions options = bootloaderOn({1});
  // This fails the first check in attachDfu, before a handle exists, so the device reference is
  // the only thing that could be left behind.
  options.bootloader.maxPacketSize0 = 8;
  start({options});
  EXPECT_EQ(failureOf([] { connectDfu(findDevice(kBootloaderProduct, std::nullopt, false)); }),
            "升级设备描述与目标不一致。");
  expectNothingHeld("a failed connect");
}

TEST_F(BootloaderTest, IdentifyComparesEveryByte) {
  struct Case {
    const char* what;
    std::size_t index;  // into reply bytes 2..15
    std::uint8_t value;
  };
  // Each row spoils one byte of an otherwise matching reply. Index 2 turns the chip into
  // 0x3A50E981, index 6 the flash size into 0x40008, and index 11 the second capacity word from
  // 0x9000 into 0x8000, which is 32768.
  const Case cases[] = {
      {"bootloader version", 0, 0x0E},   {"version, second byte", 1, 0x05},
      {"chip", 2, 0x81},                 {"flash size", 6, 0x08},
      {"second capacity word 32768", 11, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::KeyboardOptions options = bootloaderOn({1});
    options.bootloader.identify[c.index] = c.value;
    start({options});
    EXPECT_EQ(failureOf([] { connectDfu(findDevice(kBootloaderProduct, std::nullopt, false)); }),
              "引导器版本、芯片或存储容量与 Velto 优化样机不符。");
    // One exchange settles the matter: the two-byte request goes out once and is not repeated
    // after the mismatch.
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0].bytes, (Bytes{0x01, 0x00}));
    EXPECT_EQ(wire()[0].endpoint, 0x01u);
    EXPECT_EQ(wire()[0].timeoutMs, 2500u);
  }
}

TEST_F(BootloaderTest, TransactionRefusesBadReplies) {
  struct Case {
    const char* what;
    sim::FaultKind fault;
    const char* failure;
  };
  // The first two rows fail while the request is being sent. In the others the request goes out
  // and the reply is refused for its absence, length, echo or status.
  const Case cases[] = {
      {"request not taken", sim::FaultKind::fail, kNotSent},
      {"cable cut", sim::FaultKind::cutCable, kNotSent},
      {"no reply", sim::FaultKind::noReply, kNoAnswer},
      {"257-byte page", sim::FaultKind::wrongLength, kNoAnswer},
      {"wrong echo", sim::FaultKind::wrongEcho, kNoAnswer},
      {"status 1", sim::FaultKind::wrongStatus, kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    // Armed after open() and tied to command 0x72, so the fault hits the page read and not the
    // identify exchange.
    bus().arm({c.fault, sim::Channel::bootloader, 1, std::uint8_t{0x72}});
    std::array<std::uint8_t, 256> page{};
    EXPECT_EQ(failureOf([&] { readPage(0x100, page); }), c.failure);
    closeDfu();
    expectNothingHeld(c.what);
  }
}

TEST_F(BootloaderTest, TransactionNeedsAnOpenBootloader) {
  start({bootloaderOn({1})});
  // The device is on the bus but nobody has attached to it. The null handle is caught in the send
  // condition, hence the message for a failed send. Without a reply buffer the length 16 is not
  // compared with a buffer size.
  EXPECT_EQ(failureOf([] { transaction(std::array<std::uint8_t, 2>{0x01, 0x00}, 16); }), kNotSent);
}

TEST_F(BootloaderTest, ReadPageTakesOnlyPagesOfTheFlash) {
  open();
  const Bytes flash = bus().flash();
  std::array<std::uint8_t, 256> page{};
  // The first, the second and the last page of the flash.
  for (std::uint32_t offset : {0x0u, 0x100u, 0x3FF00u}) {
    wire().clear();
    readPage(offset, page);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), flash.begin() + offset)) << offset;
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0].bytes, readRequest(offset));
  }
  wire().clear();
  // 0x101 and 0x3FF01 are not page starts, 0x40000 is one page too far, -256 is aligned but
  // negative, and 0x7FFFFF00 is aligned but far past the end.
  for (std::int64_t offset : {0x101, 0x3FF01, 0x40000, -256, 0x7FFFFF00})
    EXPECT_EQ(failureOf([&] { readPage(offset, page); }), kBadRange) << offset;
  EXPECT_TRUE(wire().empty());
  // Still the three good reads: the refused offsets never reached the device.
  EXPECT_EQ(bus().status().counters.count("readPage"), 3u);
}

TEST_F(BootloaderTest, ReadsTheWholeFlashTwice) {
  open();
  const Bytes flash = readTwice();
  EXPECT_EQ(flash, bus().flash());
  const std::vector<std::uint32_t> offsets = offsetsOf(0x72);
  ASSERT_EQ(offsets.size(), 2048u);
  // 2 passes of 1024 pages make 2048 requests. The remainder restarts the expected offset at 0 for
  // the second pass, at i = 1024.
  for (std::size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], (i % 1024) * 256) << i;
}

TEST_F(BootloaderTest, RefusesTwoReadsThatDiffer) {
  open();
  // The first pass uses read requests 1 to 1024, so number 1500 falls in the second. Its header
  // still passes, and only the comparison of the two copies can notice the change.
  bus().arm({sim::FaultKind::corrupt, sim::Channel::bootloader, 1500, std::uint8_t{0x72}});
  EXPECT_EQ(failureOf([] { readTwice(); }), "主闪存的两次独立读取不一致。");
}

TEST_F(BootloaderTest, ProgramOnAnEqualFlashOnlyReads) {
  open();
  const Bytes flash = bus().flash();
  programThrough(flash, kProgramRegionEnd);
  std::vector<std::uint32_t> offsets = offsetsOf(0x72);
  // 0xA200 / 256 = 162 requests in all, and the next check finds the same number of reads, so
  // nothing else was sent.
  EXPECT_EQ(wire().size(), kProgramRegionEnd / 256);
  ASSERT_EQ(offsets.size(), kProgramRegionEnd / 256);
  EXPECT_EQ(offsets.front(), 0xA100u);
  EXPECT_EQ(offsets.back(), 0u);
  // Ascending when walked from the back means descending in the order sent.
  EXPECT_TRUE(std::is_sorted(offsets.rbegin(), offsets.rend()));
  EXPECT_EQ(bus().status().counters.count("erasePage"), 0u);
  EXPECT_EQ(bus().status().counters.count("writePage"), 0u);
}

TEST_F(BootloaderTest, ProgramWritesTheDifferingPagesFromTheTop) {
  open(bootloaderOn({1}, 34));
  const Bytes before = bus().flash();
  Bytes image = sim::revisionImage(36);
  // The image first gets the present bytes above the end, so the byte flipped next is the one
  // difference there.
  std::copy(before.begin() + kProgramRegionEnd, before.end(), image.begin() + kProgramRegionEnd);
  image[kProgramRegionEnd] ^= 0xFF;  // above the end: must stay as it was

  programThrough(image, kProgramRegionEnd);

  // New bytes below 0xA200 and the old ones above it, without the flipped byte.
  Bytes expected = before;
  std::copy_n(image.begin(), kProgramRegionEnd, expected.begin());
  EXPECT_EQ(bus().flash(), expected);

  // Every differing page: read, erase, write, read back, in that order.
  std::vector<Bytes> pageExchanges;
  std::uint32_t page = 0xA100;
  // Follows the record from page 0xA100 downwards. An equal page takes one entry, a differing page
  // four, which the inner increments step over.
  for (std::size_t i = 0; i < wire().size(); ++i) {
    const Bytes& bytes = wire()[i].bytes;
    ASSERT_EQ(bytes, readRequest(page)) << i;
    const bool differs = !std::equal(before.begin() + page, before.begin() + page + 256, image.begin() + page);
    if (differs) {
      // The three entries read next must exist.
      ASSERT_LE(i + 3, wire().size() - 1);
      EXPECT_EQ(wire()[++i].bytes, eraseRequest(page));
      EXPECT_EQ(wire()[++i].bytes, writeRequest(page, image));
      EXPECT_EQ(wire()[++i].bytes, readRequest(page));
    }
    if (page == 0) {
      // Page 0 has to be the last exchange. Stopping here also keeps the unsigned page from
      // wrapping below zero.
      EXPECT_EQ(i + 1, wire().size());
      break;
    }
    page -= 256;
  }
  // Without this the test would also pass if the two images were equal and no page had been
  // written.
  EXPECT_GT(bus().status().counters.count("writePage"), 0u);
}

TEST_F(BootloaderTest, AFailingPageLeavesThePagesAboveItWritten) {
  struct Case {
    const char* what;
    sim::FaultKind fault;
    std::uint8_t command;
    const char* failure;
  };
  const Case cases[] = {
      {"write refused", sim::FaultKind::fail, 0x6A, kNotSent},
      {"write not answered", sim::FaultKind::wrongStatus, 0x6A, kNoAnswer},
      {"page written wrong", sim::FaultKind::corrupt, 0x6A, "主控写入页校验失败。"},
      {"erase refused", sim::FaultKind::fail, 0x5E, kNotSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(bootloaderOn({1}, 33));
    const Bytes before = bus().flash();
    const Bytes image = sim::revisionImage(36);
    // The fault hits the third request with this command, so two differing pages are finished
    // before it.
    bus().arm({c.fault, sim::Channel::bootloader, 3, c.command});
    EXPECT_EQ(failureOf([&] { programThrough(image, kProgramRegionEnd); }), c.failure);

    const std::vector<std::uint32_t> written = offsetsOf(0x6A);
    const std::vector<std::uint32_t> erased = offsetsOf(0x5E);
    ASSERT_GE(erased.size(), 3u);
    // A page is erased before it is written, so the third erase names the failing page for write
    // faults too. A refused erase is also in the record.
    const std::uint32_t failing = erased[2];
    const Bytes after = bus().flash();
    // Pages above the failing one must hold the image, whether they were rewritten or already
    // equal.
    for (std::uint32_t page = failing + 256; page < kProgramRegionEnd; page += 256)
      EXPECT_TRUE(std::equal(image.begin() + page, image.begin() + page + 256, after.begin() + page)) << page;
    // Lower pages come later in the run and must be unchanged. The failing page itself is left
    // out, since its content depends on the fault.
    for (std::uint32_t page = 0; page < failing; page += 256)
      EXPECT_TRUE(std::equal(before.begin() + page, before.begin() + page + 256, after.begin() + page)) << page;
    EXPECT_TRUE(std::equal(before.begin() + kProgramRegionEnd, before.end(), after.begin() + kProgramRegionEnd));
    // Three writes when the third write fails, but only two when the third erase is refused.
    EXPECT_LE(written.size(), 3u);
    closeDfu();
    expectNothingHeld(c.what);
  }
}

TEST_F(BootloaderTest, ProgramChecksItsArgumentsBeforeAnyTraffic) {
  open();
  const Bytes image = bus().flash();
  struct Case {
    std::size_t imageSize;
    std::int64_t end;
    const char* failure;
  };
  // 0xA201 and 0x80 are not multiples of 256. An end of 0 is aligned but makes the first offset
  // -256, and 0x40100 makes it 0x40000; readPage refuses both.
  const Case cases[] = {
      {kFlashSize, 0xA201, "主控写入边界无效。"},
      {kFlashSize, 0x80, "主控写入边界无效。"},
      {kFlashSize - 1, 0xA200, "目标镜像长度异常。"},
      {kFlashSize + 1, 0xA200, "目标镜像长度异常。"},
      {kFlashSize, 0, kBadRange},
      {kFlashSize, 0x40100, kBadRange},
  };
  for (const Case& c : cases) {
    Bytes sized = image;
    // Cuts off the last byte or appends a zero byte.
    sized.resize(c.imageSize);
    EXPECT_EQ(failureOf([&] { programThrough(sized, c.end); }), c.failure) << c.end;
  }
  EXPECT_TRUE(wire().empty());
}

TEST_F(BootloaderTest, SameDfuAcceptsOnlyTheOpenDevice) {
  open();
  sameDfu();
  // The one request is the renewed identify; the device search adds no bulk traffic.
  ASSERT_EQ(wire().size(), 1u);
  EXPECT_EQ(wire()[0].bytes, (Bytes{0x01, 0x00}));
  // The reference taken by the search has been given back; the open handle is not counted here.
  EXPECT_EQ(bus().resources().referencesHeld(), 0u);
}

TEST_F(BootloaderTest, SameDfuRefusesABootloaderThatChanged) {
  constexpr const char* kChanged = "升级设备发生变化，已禁止写入。";
  constexpr const char* kMissing = "未识别到同一 USB 端口的目标键盘。";
  struct Case {
    const char* what;
    void (*change)(sim::Bus&);
    const char* failure;
  };
  // With the device unplugged or another port recorded, the search itself fails, hence the other
  // message. Re-plugging gives a device on the right port that is not the one the handle is open
  // on. After closeDfu there is no handle to compare with, which counts as changed.
  const Case cases[] = {
      {"re-plugged into the same port",
       [](sim::Bus& bus) {
         // A flash without a known program keeps it in the bootloader.
         Bytes flash = bus.flash();
         flash[0] ^= 0xFF;
         bus.setFlash(flash);
         bus.unplug();
         bus.plug();
       },
       kChanged},
      {"unplugged", [](sim::Bus& bus) { bus.unplug(); }, kMissing},
      {"another port recorded", [](sim::Bus&) { process().port = "1.2"; }, kMissing},
      {"closed", [](sim::Bus&) { closeDfu(); }, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    c.change(bus());
    EXPECT_EQ(failureOf([] { sameDfu(); }), c.failure);
    EXPECT_TRUE(wire().empty()) << "identify after a failed check";
    closeDfu();
    expectNothingHeld(c.what);
  }
}

TEST_F(BootloaderTest, LeaveStartsTheFirmwareOnTheSamePort) {
  sim::KeyboardOptions options = bootloaderOn({1}, 35);
  options.delays.toApplication = std::chrono::milliseconds(1500);
  open(options);
  leaveDfu();
  EXPECT_EQ(process().handle, nullptr);
  ASSERT_EQ(wire().size(), 1u);
  // The parameter 1000 is 0x3E8, sent low byte first as E8 03 00 00 after the command and three
  // zeros.
  EXPECT_EQ(wire()[0].bytes, (Bytes{0x83, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}));
  EXPECT_NE(waitDevice(kApplicationProduct, "1.1", 35.0), nullptr);
  closeDfu();  // nothing left to close
}

}  // namespace
}  // namespace velto::firmware

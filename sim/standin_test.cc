// The model through the stand-in libusb and hidapi, as the tools see it.
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/testing/virtual_clock.h"
#include "sim/bus.h"
#include "sim/wire.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;

// In decimal 58767 and 57248, as the port test near the end prints them.
constexpr std::uint16_t kApplication = 0xE58F;
constexpr std::uint16_t kBootloader = 0xDFA0;

// Gives each test a temporary folder and a virtual clock, so delays pass by clock_.advance()
// rather than by waiting. A test calls make() first, since that creates the bus and the libusb
// context the other helpers use.
class SimulatedBus : public ::testing::Test {
 protected:
  void SetUp() override {
    useClock(clock_);
    char pattern[] = "/tmp/velto-sim-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Names the same folder that make() hands to Bus::create; nothing has made it yet at this
    // point.
    setenv("VELTO_SIM_DIR", (dir_ / "bus").c_str(), 1);
  }
  void TearDown() override {
    // Handles have to be closed before their context is exited, and the folder goes last, when
    // nothing uses it any more.
    for (libusb_device_handle* h : handles_) libusb_close(h);
    if (context_) libusb_exit(context_);
    hid_exit();
    std::filesystem::remove_all(dir_);
  }

  // Each call overwrites context_. A test that makes a second bus must exit the first context
  // before, or it would leak.
  Bus make(std::vector<KeyboardOptions> keyboards, std::vector<OtherDevice> others = {}) {
    Bus bus = Bus::create(dir_ / "bus", keyboards, others);
    EXPECT_EQ(libusb_init(&context_), 0);
    return bus;
  }
  Bus make(KeyboardOptions keyboard = {}) { return make(std::vector<KeyboardOptions>{keyboard}); }

  // The device with this product id, with one reference the caller owns.
  libusb_device* find(std::uint16_t product) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context_, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      // The reference is taken before the list is freed, because freeing it with 1 drops the
      // list's own reference to each device. If several devices match, the last is returned and
      // the earlier ones keep a reference nobody drops.
      if (d.idVendor == 0x342D && d.idProduct == product) found = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    return found;
  }

  libusb_device_handle* openBootloader() {
    libusb_device* device = find(kBootloader);
    if (!device) return nullptr;
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device, &handle);
    // An open handle holds its own reference to the device, so the one from find() can go at once,
    // whether or not the open worked.
    libusb_unref_device(device);
    if (result != 0) return nullptr;
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    // Remembered so that closeAll() or TearDown closes it; a test must not close this handle
    // itself.
    handles_.push_back(handle);
    return handle;
  }

  // Releases the interface before closing, which the test that compares claimed with released
  // interfaces counts on. Clearing the list keeps TearDown from closing the handles a second time.
  void closeAll() {
    for (libusb_device_handle* h : handles_) {
      libusb_release_interface(h, 0);
      libusb_close(h);
    }
    handles_.clear();
  }

  // The libusb results of the two transfers. When the request fails, the reply is never read, and
  // `in` stays 0 without meaning success.
  struct Exchange {
    int out = 0, in = 0;
    Bytes reply;
  };
  // Sends one request on endpoint 0x01 and reads one reply from 0x81. After a timeout `got` is
  // still 0, so the reply is empty. The buffer leaves ample room over the largest model reply, 258
  // bytes.
  Exchange exchange(libusb_device_handle* handle, Bytes request) {
    Exchange e;
    int sent = 0, got = 0;
    e.out = libusb_bulk_transfer(handle, 0x01, request.data(), static_cast<int>(request.size()), &sent, 2500);
    if (e.out != 0) return e;
    unsigned char buffer[1024] = {};
    e.in = libusb_bulk_transfer(handle, 0x81, buffer, sizeof buffer, &got, 2500);
    e.reply.assign(buffer, buffer + got);
    return e;
  }

  // Lays out a request as the bootloader reads it: the command in byte 0, the absolute address in
  // bytes 4 to 7 and `tail` from byte 8, both low byte first. Bytes 1 to 3 stay zero.
  static Bytes address(std::uint8_t command, std::size_t offset, std::size_t requestLength, std::uint32_t tail) {
    Bytes r(requestLength, 0);
    r[0] = command;
    std::uint32_t a = kFlashBase + static_cast<std::uint32_t>(offset);
    for (int b = 0; b < 4; ++b) r[4 + b] = static_cast<std::uint8_t>(a >> (8 * b));
    // Cuts the tail off at the end of the request. A read is 10 bytes long, so its tail of 256
    // becomes just 0x00, 0x01 in bytes 8 and 9.
    for (int b = 0; b < 4 && 8 + b < static_cast<int>(requestLength); ++b) {
      r[8 + b] = static_cast<std::uint8_t>(tail >> (8 * b));
    }
    return r;
  }
  // The tail means a byte count for reads and writes, but a page count for erases.
  static Bytes readRequest(std::size_t offset) { return address(0x72, offset, 10, 256); }
  static Bytes eraseRequest(std::size_t offset) { return address(0x5E, offset, 12, 1); }
  // `page` may hold at most 256 bytes: 12 + 256 fills the request exactly.
  static Bytes writeRequest(std::size_t offset, const Bytes& page) {
    Bytes r = address(0x6A, offset, 268, 256);
    std::copy(page.begin(), page.end(), r.begin() + 12);
    return r;
  }
  // Eight bytes, the only length the bootloader accepts for this command; bootloaderRequest looks
  // at nothing past byte 0.
  static Bytes leaveRequest() { return {0x83, 0, 0, 0, 0xE8, 0x03, 0, 0}; }

  // One raw-HID request and its reply (empty when none came within `wait`).
  Bytes hid(Bytes report, std::chrono::milliseconds wait = 1500ms) {
    // The raw interface is picked by usage page and usage, since the keyboard may list other HID
    // interfaces under the same ids. An empty result also stands for no such interface, a failed
    // open or a failed write.
    hid_device_info* list = hid_enumerate(0x342D, kApplication);
    hid_device* device = nullptr;
    for (hid_device_info* i = list; i; i = i->next) {
      if (i->usage_page == 0xFF60 && i->usage == 0x61) device = hid_open_path(i->path);
    }
    hid_free_enumeration(list);
    if (!device) return {};
    // The report ID, 0, comes first and then the 32-byte report, padded with zeros: hid({0x01})
    // sends 0x01 and 31 zero bytes.
    Bytes frame(33, 0);
    std::copy(report.begin(), report.end(), frame.begin() + 1);
    Bytes reply;
    if (hid_write(device, frame.data(), frame.size()) == 33) {
      unsigned char buffer[64];
      auto deadline = clock_.uptime() + wait;
      // Polls in steps of 40 ms on the virtual clock. With a wait of 0 the loop never runs, so the
      // report is sent and no time is spent on a reply.
      while (clock_.uptime() < deadline) {
        int n = hid_read_timeout(device, buffer, sizeof buffer, 40);
        if (n < 0) break;
        if (n > 0) {
          reply.assign(buffer, buffer + n);
          break;
        }
      }
    }
    hid_close(device);
    return reply;
  }

  platform::testing::VirtualClock clock_;
  std::filesystem::path dir_;
  // Null whenever no context is open; tests that exit it themselves reset it so that TearDown does
  // not exit it again.
  libusb_context* context_ = nullptr;
  std::vector<libusb_device_handle*> handles_;
};

KeyboardOptions inBootloader(KeyboardOptions k = {}) {
  k.startInBootloader = true;
  return k;
}

TEST_F(SimulatedBus, BootloaderPresentsTheChipMakersDescriptorsAndStrings) {
  make(inBootloader());
  libusb_device* device = find(kBootloader);
  ASSERT_NE(device, nullptr);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(device, &d), 0);
  EXPECT_EQ(d.bNumConfigurations, 1);
  EXPECT_EQ(d.bMaxPacketSize0, 64);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
  EXPECT_EQ(config->bConfigurationValue, 1);
  ASSERT_EQ(config->bNumInterfaces, 1);
  ASSERT_EQ(config->interface[0].num_altsetting, 1);
  const libusb_interface_descriptor& s = config->interface[0].altsetting[0];
  EXPECT_EQ(s.bInterfaceNumber, 0);
  EXPECT_EQ(s.bInterfaceClass, 0xFF);
  EXPECT_EQ(s.bInterfaceSubClass, 0xFF);
  ASSERT_EQ(s.bNumEndpoints, 2);
  EXPECT_EQ(s.endpoint[0].bEndpointAddress, 0x01);
  EXPECT_EQ(s.endpoint[1].bEndpointAddress, 0x81);
  for (int e = 0; e < 2; ++e) {
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(s.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(s.endpoint[e].wMaxPacketSize, 64);
  }
  libusb_free_config_descriptor(config);
  uint8_t ports[8];
  EXPECT_EQ(libusb_get_port_numbers(device, ports, 8), 1);
  EXPECT_EQ(libusb_get_bus_number(device), 1);

  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(device, &handle), 0);
  EXPECT_EQ(libusb_get_device(handle), device);
  unsigned char text[128];
  // The result is the length without the terminator, 15 for the maker and 21 for the product. The
  // string indexes come from the device descriptor read above.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, d.iManufacturer, text, sizeof text), 15);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Westberry Tech.");
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, d.iProduct, text, sizeof text), 21);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "WB Device in DFU Mode");
  libusb_close(handle);
  libusb_unref_device(device);
}

// Follows the counters through the life of a device: references and handles must both be back at
// zero at the end, and each claimed interface must have been released.
TEST_F(SimulatedBus, DeviceReferencesAndHandlesAreCounted) {
  Bus bus = make(inBootloader());
  libusb_device* device = find(kBootloader);
  ResourceCounters held = bus.resources();
  // One is left, the test's own: the references the device list took went when find() freed it.
  EXPECT_EQ(held.referencesHeld(), 1u);
  libusb_device* again = find(kBootloader);
  EXPECT_EQ(again, device) << "one device object while referenced";
  // The second find() took a reference of its own although it returned the same object.
  libusb_unref_device(again);
  ASSERT_NE(openBootloader(), nullptr);
  EXPECT_EQ(bus.resources().handlesOpen(), 1u);
  closeAll();
  libusb_unref_device(device);
  ResourceCounters after = bus.resources();
  EXPECT_EQ(after.referencesHeld(), 0u);
  EXPECT_EQ(after.handlesOpen(), 0u);
  EXPECT_EQ(after.interfacesClaimed, after.interfacesReleased);
}

TEST_F(SimulatedBus, BootloaderAnswersEveryRequestKind) {
  Bus bus = make(inBootloader());
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  Bytes flash = bus.flash();

  Exchange identify = exchange(h, {0x01, 0x00});
  // Command and status, then the 14 identity bytes.
  EXPECT_EQ(identify.reply, (Bytes{0x01, 0x00, 0x0D, 0x04, 0x80, 0xE9, 0x50, 0x3A, 0x00, 0x00, 0x04, 0x00, 0x00,
                                   0x90, 0x00, 0x00}));

  // The first and the last page: 0x3FF00 + 0x100 is exactly the end of the flash, so the upper
  // bound is tested from inside.
  for (std::size_t offset : {std::size_t{0}, std::size_t{0x3FF00}}) {
    Exchange read = exchange(h, readRequest(offset));
    ASSERT_EQ(read.reply.size(), 258u);
    EXPECT_EQ(Bytes(read.reply.begin() + 2, read.reply.end()),
              Bytes(flash.begin() + offset, flash.begin() + offset + 256));
  }

  Bytes page(256);
  // Each byte differs from the others, so data written at a shifted position within the page would
  // not compare equal.
  for (std::size_t i = 0; i < 256; ++i) page[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(exchange(h, eraseRequest(0x100)).reply, (Bytes{0x5E, 0x00}));
  Bytes erased{0x72, 0x00};
  // Two header bytes and 256 erased ones.
  erased.resize(258, 0xFF);
  EXPECT_EQ(exchange(h, readRequest(0x100)).reply, erased);
  EXPECT_EQ(exchange(h, writeRequest(0x100, page)).reply, (Bytes{0x6A, 0x00}));
  Bytes written = bus.flash();
  EXPECT_EQ(Bytes(written.begin() + 0x100, written.begin() + 0x200), page);

  // Writing without erasing only clears bits, as flash does.
  Bytes zeros(256, 0x0F);
  exchange(h, writeRequest(0x100, zeros));
  // The last byte of the page held 0xFF, so the AND leaves 0x0F there.
  EXPECT_EQ(bus.flash()[0x1FF], 0xFF & 0x0F);

  KeyboardCounters counters = bus.status().counters;
  EXPECT_EQ(counters.count("identify"), 1u);
  // Two reads in the loop and one after the erase.
  EXPECT_EQ(counters.count("readPage"), 3u);
  EXPECT_EQ(counters.count("erasePage"), 1u);
  EXPECT_EQ(counters.count("writePage"), 2u);
}

TEST_F(SimulatedBus, BootloaderRefusesMalformedRequests) {
  Bus bus = make(inBootloader());
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  // Each case breaks one rule. The erase starts on the last valid page, but two pages from 0x3FF00
  // would end at 0x40100, past the end at 0x40000.
  const std::pair<const char*, Bytes> cases[] = {
      {"read past the flash", readRequest(0x40000)},
      {"unaligned read", readRequest(0x101)},
      {"short identify", {0x01}},
      {"unknown command", {0x55, 0x00}},
      {"erase of two pages past the end", address(0x5E, 0x3FF00, 12, 2)},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Exchange e = exchange(h, request);
    EXPECT_EQ(e.reply, (Bytes{request[0], 0x01}));
  }
  EXPECT_EQ(bus.status().counters.count("badRequest"), 5u);
  // A refused request must leave the flash as it was, which by default is the image of revision
  // 36.
  EXPECT_EQ(bus.flash(), revisionImage(36));
}

// Covers both sides of the change of product name, between 34 and 35, and the factory firmware,
// which has no identity reply.
TEST_F(SimulatedBus, ApplicationAnswersFollowWhatTheFlashHolds) {
  struct Case {
    const char* name;
    int revision;
    bool factory;
    const char* product;
    bool identity;
  } cases[] = {
      {"33", 33, false, "RP63", true}, {"34", 34, false, "RP63", true}, {"35", 35, false, "Velto", true},
      {"36", 36, false, "Velto", true}, {"factory", 0, true, "RP63", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardOptions k;
    k.revision = c.revision;
    k.factory = c.factory;
    make(k);
    hid_device_info* list = hid_enumerate(0, 0);
    int raw = 0;
    for (hid_device_info* i = list; i; i = i->next) {
      if (i->usage_page != 0xFF60) continue;
      // Exactly one raw interface is expected; others the keyboard lists are skipped.
      ++raw;
      EXPECT_EQ(i->usage, 0x61);
      // Widens the name character by character, which is enough for ASCII.
      EXPECT_EQ(std::wstring(i->product_string), std::wstring(c.product, c.product + std::strlen(c.product)));
    }
    hid_free_enumeration(list);
    EXPECT_EQ(raw, 1);
    Bytes reply = hid(Bytes(32, 0x00));
    ASSERT_EQ(reply.size(), 32u);
    if (c.identity) {
      EXPECT_EQ(reply[0], 0x00);
      EXPECT_EQ(std::string(reply.begin() + 1, reply.begin() + 6), "RPLMV");
      EXPECT_EQ(reply[6], 0x01);
      EXPECT_EQ(reply[7], c.revision);
      EXPECT_EQ(std::string(reply.begin() + 22, reply.begin() + 28), "OFFICE");
    } else {
      EXPECT_EQ(reply[0], 0xFF) << "VIA's answer to an unknown command";
    }
    Bytes protocol(32, 0);
    // The whole expected reply: the request byte, then protocol 0x000C with its high byte first.
    protocol[0] = 0x01;
    protocol[2] = 0x0C;
    EXPECT_EQ(hid({0x01}), protocol);
    // The next round's make() opens a new context, so this one has to go first.
    libusb_exit(context_);
    context_ = nullptr;
    hid_exit();
  }
}

TEST_F(SimulatedBus, ViaReadsAndWritesTheKeymap) {
  KeyboardOptions factory;
  factory.factory = true;
  Bus bus = make(factory);
  Bytes version = hid({0x02, 0x04});
  // Two echoed bytes, then version 1 as four bytes, high byte first.
  EXPECT_EQ(Bytes(version.begin(), version.begin() + 6), (Bytes{0x02, 0x04, 0, 0, 0, 1}));
  EXPECT_EQ(hid({0x11})[1], 5);
  Bytes key = hid({0x04, 0x01, 0x00, 0x01});
  // Layer 1, row 0, column 1 is offset 26 of the keymap, one of the two Fn-layer keys; it holds
  // 0x7E00 here.
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 6), (Bytes{0x04, 0x01, 0x00, 0x01, 0x7E, 0x00}));
  Bytes set = hid({0x05, 0x03, 0x00, 0x01, 0x7C, 0x00});
  EXPECT_EQ(Bytes(set.begin(), set.begin() + 6), (Bytes{0x05, 0x03, 0x00, 0x01, 0x7C, 0x00}));
  // 24 * 3 + 2 * 1 = 74 is where the high byte of the new keycode 0x7C00 belongs.
  EXPECT_EQ(bus.keymap()[74], 0x7C);
  EXPECT_EQ(bus.status().counters.count("viaSetKeycode"), 1u);
}

TEST_F(SimulatedBus, ViaReadsAndWritesTheEncoders) {
  Bus bus = make(KeyboardOptions{});
  // Layer, encoder, clockwise; the keycode comes back in bytes 4 and 5.
  const std::pair<Bytes, Bytes> gets[] = {
      {{0x14, 0, 0, 0}, {0x00, 0xAA}}, {{0x14, 0, 0, 1}, {0x00, 0xA9}}, {{0x14, 0, 1, 0}, {0x00, 0xAC}},
      {{0x14, 0, 1, 1}, {0x00, 0xAB}}, {{0x14, 2, 1, 1}, {0x00, 0x01}}, {{0x14, 0, 2, 0}, {0x00, 0x00}},
  };
  // In the last pair encoder 2 is one past the end, so the reply carries keycode 0 rather than an
  // error.
  for (const auto& [request, keycode] : gets) {
    Bytes reply = hid(request);
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), request);
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 6), keycode) << int(request[1]) << int(request[2]);
  }
  hid({0x15, 0, 1, 1, 0x00, 0xA8});
  Bytes changed = hid({0x14, 0, 1, 1});
  ASSERT_GE(changed.size(), 6u);
  EXPECT_EQ(changed[5], 0xA8);
  // Layer 0, encoder 1, clockwise is offset 4 + 2 = 6, so bytes 6 and 7 hold 0x00A8.
  EXPECT_EQ(bus.encoders()[6], 0x00);
  EXPECT_EQ(bus.encoders()[7], 0xA8);
  EXPECT_EQ(bus.status().counters.count("viaSetEncoder"), 1u);
}

// What the keys send: layer 0's keycode as its HID usage, the release of what
// the press sent, nothing for a layer key, a tap for an encoder step, and
// nothing at all from a keyboard that is not running.
TEST_F(SimulatedBus, ControlsSendTheUsagesOfLayerZero) {
  Bus bus = make(KeyboardOptions{});
  Wire wire(bus.dir());
  // Kept outside the lambda so that each call of sent() lists only the reports that came after the
  // previous call.
  std::uint64_t latest = 0;
  auto sent = [&] {
    std::vector<std::string> out;
    for (const KeyReport& r : wire.keyReports(latest, latest)) {
      // Written as page:usage and a sign: "7:8+" is usage 8 of the keyboard page, the letter E,
      // going down.
      out.push_back(std::to_string(int(r.usage.page)) + ":" + std::to_string(r.usage.usage) + (r.down ? "+" : "-"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  ASSERT_TRUE(bus.press(0, 3));               // E
  bus.setKeycode(0, 0, 3, 0x0004);            // remapped while held
  ASSERT_TRUE(bus.press(0, 3));               // already down: nothing
  ASSERT_TRUE(bus.release(0, 3));
  // The release is for usage 8, which the press sent, although the key holds 4 by then. Otherwise
  // the host would keep E pressed.
  EXPECT_EQ(sent(), (V{"7:8+", "7:8-"}));
  bus.press(0, 3);                            // now A, as k6 is
  bus.press(1, 1);
  bus.release(0, 3);
  bus.release(1, 1);
  // Both keys hold usage 4. The first press sends the down, the second adds nothing, and the up
  // waits until both are released.
  EXPECT_EQ(sent(), (V{"7:4+", "7:4-"})) << "a usage two keys hold goes up with the last";
  bus.press(1, 5);                            // layer key
  bus.release(1, 5);
  bus.turn(0, false);
  bus.turn(1, true);
  // The layer key added nothing; each encoder step is a down and an up on the consumer page, 12.
  EXPECT_EQ(sent(), (V{"12:234+", "12:234-", "12:181+", "12:181-"}));
  bus.press(1, 0);
  // Held keys are pairs of row and column.
  EXPECT_EQ(bus.held(), (std::vector<std::pair<int, int>>{{1, 0}}));
  bus.unplug();
  EXPECT_TRUE(bus.held().empty());
  EXPECT_FALSE(bus.press(1, 0));
  EXPECT_FALSE(bus.turn(0, true));
  EXPECT_EQ(sent(), (V{"7:224+"})) << "the host hears no release from a keyboard that left";
  // The matrix has rows 0 and 1. A position outside it throws, unlike a press on an absent
  // keyboard, which returns false.
  EXPECT_THROW(bus.press(2, 0), std::out_of_range);
}

// The reply script answers instead of the model, one entry per request,
// while every request still acts on the keyboard.
TEST_F(SimulatedBus, AReplyScriptAnswersInsteadOfTheModel) {
  Bus bus = make(inBootloader());
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  // Four entries: two replies, of which a bulk read sees the first; true, which leaves the answer
  // to the model; no replies, which is silence; and one reply of zero bytes.
  bus.scriptReplies({{false, {{0x5E, 0x00, 0xAB}, {0x01}}}, {true, {}}, {false, {}}, {false, {{}}}});
  EXPECT_EQ(exchange(h, eraseRequest(0x100)).reply, (Bytes{0x5E, 0x00, 0xAB})) << "only the first reply";
  Bytes flash = bus.flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x200), Bytes(256, 0xFF)) << "the erase still ran";
  Exchange own = exchange(h, {0x01, 0x00});
  EXPECT_EQ(own.reply.size(), 16u) << "the model's own identify reply";
  EXPECT_EQ(exchange(h, {0x01, 0x00}).in, LIBUSB_ERROR_TIMEOUT) << "a silent entry";
  Exchange empty = exchange(h, {0x01, 0x00});
  EXPECT_EQ(empty.in, LIBUSB_SUCCESS) << "an empty reply is a transfer of no bytes";
  EXPECT_TRUE(empty.reply.empty());
  EXPECT_EQ(exchange(h, {0x01, 0x00}).in, LIBUSB_ERROR_TIMEOUT) << "the script is spent";
  // All five requests count, including the one the model answered itself and the one after the
  // last entry.
  EXPECT_EQ(bus.status().counters.count("scripted"), 5u);
  // The second half makes a new bus in the same folder, so the handles and the context of the
  // first have to go before it.
  closeAll();
  libusb_exit(context_);
  context_ = nullptr;

  KeyboardOptions factory;
  factory.factory = true;
  bus = make(factory);
  Bytes first(32, 0x04);
  // On the HID side all replies of an entry are delivered, one per read: 32 bytes, 2 bytes and
  // none.
  bus.scriptReplies({{false, {first, {0x04, 0x01}, {}}}, {false, {}}});
  hid_device_info* list = hid_enumerate(0x342D, kApplication);
  hid_device* device = nullptr;
  for (hid_device_info* i = list; i; i = i->next) {
    if (i->usage_page == 0xFF60) device = hid_open_path(i->path);
  }
  hid_free_enumeration(list);
  ASSERT_NE(device, nullptr);
  // Report ID 0, then a get-keycode for layer 1, row 0, column 1; the script answers in its place.
  unsigned char frame[33] = {0x00, 0x04, 0x01, 0x00, 0x01};
  ASSERT_EQ(hid_write(device, frame, sizeof frame), 33);
  unsigned char buffer[64];
  ASSERT_EQ(hid_read_timeout(device, buffer, sizeof buffer, 40), 32);
  EXPECT_EQ(Bytes(buffer, buffer + 32), first);
  ASSERT_EQ(hid_read_timeout(device, buffer, sizeof buffer, 40), 2) << "each reply is one input report";
  EXPECT_EQ(hid_read_timeout(device, buffer, sizeof buffer, 40), 0) << "an empty report";
  unsigned char set[33] = {0x00, 0x05, 0x03, 0x00, 0x01, 0x7C, 0x00};
  ASSERT_EQ(hid_write(device, set, sizeof set), 33);
  EXPECT_EQ(hid_read_timeout(device, buffer, sizeof buffer, 40), 0) << "a silent entry";
  EXPECT_EQ(bus.keymap()[74], 0x7C) << "the set-keycode still ran";
  hid_close(device);
}

TEST_F(SimulatedBus, SwitchAndLeaveReenumerateAfterTheirDelays) {
  KeyboardOptions k;
  k.revision = 35;
  k.delays.toBootloader = 800ms;
  k.delays.toApplication = 1200ms;
  Bus bus = make(k);
  std::uint64_t first = bus.status().session;
  Bytes boot(32, 0);
  // The literal is split because a hex escape takes every hex digit that follows: "\x03BOOT" would
  // begin with the single byte 0x3B.
  std::memcpy(boot.data(), "\x03" "BOOT", 5);
  // Waiting 0 ms keeps the virtual clock still, so the 800 ms below count from the write.
  EXPECT_TRUE(hid(boot, 0ms).empty());
  EXPECT_EQ(bus.status().mode, Mode::absent);
  // One millisecond short of the delay the bootloader must not be there yet; the next one brings
  // it.
  clock_.advance(799ms);
  EXPECT_EQ(find(kBootloader), nullptr);
  clock_.advance(1ms);
  ASSERT_EQ(bus.status().mode, Mode::bootloader);
  // The switch makes a new USB device, and with it a new session.
  EXPECT_NE(bus.status().session, first);

  // Program revision 36 through the bootloader, then leave.
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  Bytes target = revisionImage(36);
  // Each page is erased before it is written, since programming can only clear bits of the old
  // revision. Only the program region is replaced.
  for (std::size_t p = 0; p < kProgramRegionEnd; p += 256) {
    exchange(h, eraseRequest(p));
    exchange(h, writeRequest(p, Bytes(target.begin() + p, target.begin() + p + 256)));
  }
  EXPECT_EQ(exchange(h, leaveRequest()).reply, (Bytes{0x83, 0x00}));
  closeAll();
  EXPECT_EQ(bus.status().mode, Mode::absent);
  clock_.advance(1200ms);
  EXPECT_EQ(bus.status().mode, Mode::application);
  // Byte 7 of the identity reply is the revision: the keyboard started with 35 and now runs what
  // was programmed.
  EXPECT_EQ(hid(Bytes(32, 0))[7], 36);
}

// Each start of the firmware brings its USB device first; its hidraw nodes,
// and then the right to open them, follow after their delays.
TEST_F(SimulatedBus, HidrawFollowsTheUsbDeviceAfterItsDelays) {
  KeyboardOptions k;
  // Both delays count from the plug: the node is listed at 300 ms and can be opened at 500, which
  // is 200 ms later.
  k.delays.hidraw = 300ms;
  k.delays.hidrawAccess = 500ms;
  Bus bus = make(k);
  auto listed = [] {
    hid_device_info* list = hid_enumerate(0x342D, kApplication);
    const bool any = list != nullptr;
    hid_free_enumeration(list);
    return any;
  };
  EXPECT_EQ(hid(Bytes(32, 0))[7], 36);  // plugged in long before

  bus.unplug();
  bus.plug();
  libusb_device* usb = find(kApplication);
  EXPECT_NE(usb, nullptr);
  libusb_unref_device(usb);
  EXPECT_FALSE(listed());
  clock_.advance(300ms);
  EXPECT_TRUE(listed());
  // Here the open fails, so hid() returns before its wait loop and uses up no virtual time.
  EXPECT_TRUE(hid(Bytes(32, 0)).empty());  // not to be opened yet
  clock_.advance(200ms);
  EXPECT_EQ(hid(Bytes(32, 0))[7], 36);
}

TEST_F(SimulatedBus, UnknownProgramStaysInTheBootloaderAfterLeave) {
  Bus bus = make(inBootloader());
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  // Without its first page the flash no longer holds a program the model knows, and status() then
  // reports no firmware.
  exchange(h, eraseRequest(0));
  std::uint64_t session = bus.status().session;
  EXPECT_EQ(exchange(h, leaveRequest()).reply, (Bytes{0x83, 0x00}));
  clock_.advance(10s);
  EXPECT_EQ(bus.status().mode, Mode::bootloader);
  // An unchanged session shows that the keyboard did not leave and come back in the meantime.
  EXPECT_EQ(bus.status().session, session);
  EXPECT_FALSE(bus.status().firmware);
}

TEST_F(SimulatedBus, BootloaderFaultsFireOnTheirRequest) {
  // `out` and `in` are the expected libusb results and `length` the size of the reply. A full page
  // reply is 258 bytes, so the wrong length is one byte short.
  struct Case {
    const char* name;
    FaultKind kind;
    int out, in;
    std::size_t length;
  } cases[] = {
      {"fail", FaultKind::fail, LIBUSB_ERROR_IO, 0, 0},
      {"no reply", FaultKind::noReply, 0, LIBUSB_ERROR_TIMEOUT, 0},
      {"wrong length", FaultKind::wrongLength, 0, 0, 257},
      {"wrong echo", FaultKind::wrongEcho, 0, 0, 258},
      {"wrong status", FaultKind::wrongStatus, 0, 0, 258},
      {"corrupt", FaultKind::corrupt, 0, 0, 258},
      {"cut cable", FaultKind::cutCable, LIBUSB_ERROR_NO_DEVICE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardOptions k = inBootloader();
    // The fault is set for the second 0x72 request, so the first read is undisturbed and gives the
    // page to compare with.
    k.faults.push_back({c.kind, Channel::bootloader, 2, 0x72});
    Bus bus = make(k);
    libusb_device_handle* h = openBootloader();
    ASSERT_NE(h, nullptr);
    Bytes good = exchange(h, readRequest(0x200)).reply;
    exchange(h, {0x01, 0x00});  // another command does not count
    auto before = clock_.uptime();
    Exchange e = exchange(h, readRequest(0x200));
    EXPECT_EQ(e.out, c.out);
    // After a failed request `in` was never set, so there is nothing to compare.
    if (c.out == 0) {
      EXPECT_EQ(e.in, c.in);
    }
    EXPECT_EQ(e.reply.size(), c.length);
    if (c.kind == FaultKind::noReply) {
      // The whole timeout that exchange() passes to libusb has to go by on the virtual clock.
      EXPECT_EQ(clock_.uptime() - before, 2500ms);
    }
    if (c.kind == FaultKind::wrongEcho) {
      EXPECT_NE(e.reply[0], 0x72);
    }
    if (c.kind == FaultKind::wrongStatus) {
      EXPECT_EQ(e.reply[1], 0x01);
    }
    if (c.kind == FaultKind::corrupt) {
      EXPECT_NE(e.reply, good);
    }
    if (c.kind == FaultKind::cutCable) {
      EXPECT_EQ(bus.status().mode, Mode::absent);
      bus.plug();
      // The keyboard was started in the bootloader, but plugging it in again starts its firmware.
      EXPECT_EQ(bus.status().mode, Mode::application);
    } else {
      EXPECT_EQ(exchange(h, readRequest(0x200)).reply, good) << "fires once";
    }
    // Faults on reads must not change what the flash holds.
    EXPECT_EQ(bus.flash(), revisionImage(36));
    closeAll();
    libusb_exit(context_);
    context_ = nullptr;
  }
}

TEST_F(SimulatedBus, CorruptWriteProgramsAWrongPage) {
  KeyboardOptions k = inBootloader();
  k.faults.push_back({FaultKind::corrupt, Channel::bootloader, 1, 0x6A});
  Bus bus = make(k);
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  Bytes page(256, 0x5A);
  exchange(h, eraseRequest(0));
  // The reply says the write worked. Byte 128 nevertheless ends up as 0x5B, as bootloaderRequest
  // flips the lowest bit of 0x5A, so only reading back can find it.
  EXPECT_EQ(exchange(h, writeRequest(0, page)).reply, (Bytes{0x6A, 0x00}));
  Bytes written = bus.flash();
  EXPECT_NE(Bytes(written.begin(), written.begin() + 256), page);
}

TEST_F(SimulatedBus, IdentityReplyLooks) {
  const std::pair<IdentityReply, std::size_t> cases[] = {
      {IdentityReply::none, 0}, {IdentityReply::short31, 31}, {IdentityReply::long64, 64},
      {IdentityReply::wrongMarker, 32}, {IdentityReply::noOffice, 32}};
  // The lengths run from no reply at all to 64 bytes, which just fills the buffer in hid().
  for (auto [look, length] : cases) {
    SCOPED_TRACE(length);
    KeyboardOptions k;
    k.application.identityReply = look;
    make(k);
    Bytes reply = hid(Bytes(32, 0));
    EXPECT_EQ(reply.size(), length);
    if (look == IdentityReply::wrongMarker) {
      EXPECT_EQ(reply[6], 0x02);
    }
    if (look == IdentityReply::noOffice) {
      EXPECT_NE(std::string(reply.begin() + 22, reply.begin() + 28), "OFFICE");
    }
    libusb_exit(context_);
    context_ = nullptr;
    hid_exit();
  }
}

TEST_F(SimulatedBus, SlowReplyArrivesOnlyAfterItsDelay) {
  KeyboardOptions k;
  k.delays.reply = 2000ms;
  make(k);
  // A wait of 1500 ms ends before the reply is due at 2000 ms; 2100 ms is long enough.
  EXPECT_TRUE(hid(Bytes(32, 0), 1500ms).empty());
  EXPECT_EQ(hid(Bytes(32, 0), 2100ms).size(), 32u);
}

TEST_F(SimulatedBus, SecondKeyboardAndOtherDevicesAreOnTheirPorts) {
  KeyboardOptions second;
  // A port path: port 2 of the bus, then port 3 of the hub there, which reads 1.2.3 with the bus
  // number in front.
  second.ports = {2, 3};
  second.startInBootloader = true;
  make({KeyboardOptions{}, second}, {OtherDevice{0x342D, 0x1234, 1, {5}}});
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  ASSERT_EQ(count, 3);
  std::vector<std::string> seen;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(list[i], &d);
    uint8_t ports[8];
    int n = libusb_get_port_numbers(list[i], ports, 8);
    std::string text = std::to_string(d.idProduct) + "@" + std::to_string(libusb_get_bus_number(list[i]));
    for (int p = 0; p < n; ++p) text += "." + std::to_string(ports[p]);
    seen.push_back(text);
  }
  libusb_free_device_list(list, 1);
  // Product ids in decimal, the keyboards first in the order given and then the other devices.
  EXPECT_EQ(seen, (std::vector<std::string>{"58767@1.1", "57248@1.2.3", "4660@1.5"}));
}

TEST_F(SimulatedBus, BootKeyOnAFnLayerLetsTheUserEnterTheBootloader) {
  KeyboardOptions k;
  k.factory = true;
  k.pressBootKeyAfter = 3s;
  Bus bus = make(k);
  EXPECT_FALSE(bus.pressBootKey()) << "no bootloader key yet";
  // Puts the boot keycode 0x7C00 on layer 1, row 0, column 1. That is offset 26, one of
  // kFnKeyOffsets, so pressing the key can now take effect.
  hid({0x05, 0x01, 0x00, 0x01, 0x7C, 0x00});
  clock_.advance(2999ms);
  EXPECT_EQ(bus.status().mode, Mode::application);
  clock_.advance(1ms);
  EXPECT_EQ(bus.status().mode, Mode::bootloader);
}

TEST_F(SimulatedBus, UnplugAndPlugMakeANewDevice) {
  KeyboardOptions k;
  k.delays.replug = 500ms;
  Bus bus = make(k);
  // The reference is kept across the replug. Without it the old object could be freed and the new
  // one get the same address, and the comparison below would mean nothing.
  libusb_device* before = find(kApplication);
  bus.unplug();
  EXPECT_EQ(find(kApplication), nullptr);
  bus.plug();
  clock_.advance(500ms);
  libusb_device* after = find(kApplication);
  EXPECT_NE(after, before);
  libusb_device_handle* handle = nullptr;
  // The old device stays gone although the same keyboard is back.
  EXPECT_EQ(libusb_open(before, &handle), LIBUSB_ERROR_NO_DEVICE);
  libusb_unref_device(before);
  libusb_unref_device(after);
}

// Two processes share one keyboard; a writer killed at any moment leaves a
// folder the next process reads as a whole.
TEST_F(SimulatedBus, ProcessesShareOneKeyboardAndAKilledWriterLeavesItConsistent) {
  Bus bus = make(inBootloader());
  auto writer = [&](std::size_t firstPage, int pages, bool forever) {
    libusb_context* context = nullptr;
    // A child leaves by _exit, with a different code for each step that can fail. It must not
    // return into the test, where it would run the rest and remove the folder its parent is using.
    if (libusb_init(&context) != 0) _exit(3);
    // Each child works with a context and handles of its own and drops what it inherited without
    // closing it.
    context_ = context;
    handles_.clear();
    libusb_device_handle* h = openBootloader();
    if (!h) _exit(4);
    for (int i = 0; forever || i < pages; ++i) {
      // Goes round the child's own pages: 200, 201, 202, 203 and 200 again for a first page of 200
      // and 4 pages.
      std::size_t offset = (firstPage + static_cast<std::size_t>(i % pages)) * 256;
      if (exchange(h, eraseRequest(offset)).reply != Bytes{0x5E, 0x00}) _exit(5);
      if (exchange(h, writeRequest(offset, Bytes(256, static_cast<std::uint8_t>(i)))).reply != Bytes{0x6A, 0x00}) {
        _exit(6);
      }
    }
    _exit(0);
  };
  pid_t a = fork();
  if (a == 0) writer(0, 40, false);
  pid_t b = fork();
  if (b == 0) writer(100, 40, false);
  for (pid_t child : {a, b}) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(bus.status().counters.count("writePage"), 80u);
  Bytes shared = bus.flash();
  // The second writer starts at page 100, so its last round, 39, fills page 139 with 39. The first
  // writer's last page is 39.
  EXPECT_EQ(shared[139 * 256 + 7], 39);
  EXPECT_EQ(shared[39 * 256], 39);

  pid_t killed = fork();
  // The first two children account for 80 writes, so the loop below lets this one finish about 120
  // more before it is killed in the midst of its work.
  if (killed == 0) writer(200, 4, true);
  while (bus.status().counters.count("writePage") < 200) usleep(1000);
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  KeyboardStatus after = bus.status();
  EXPECT_EQ(after.mode, Mode::bootloader);
  EXPECT_EQ(bus.flash().size(), kFlashSize);
  // Each write follows an erase, so there are at least two bulk requests per write. Fewer would
  // mean that the counters were saved only in part.
  EXPECT_GE(after.counters.count("bulkOut"), after.counters.count("writePage") * 2);
  // The lock went with the process: this process carries on.
  libusb_device_handle* h = openBootloader();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(exchange(h, {0x01, 0x00}).reply.size(), 16u);
}

}  // namespace
}  // namespace velto::sim

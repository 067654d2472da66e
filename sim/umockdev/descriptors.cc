/*
 * Builds the raw descriptor bytes a simulated USB device or hub shows. interfacesOf() turns the
 * device's state into a list of Interface records, configuration() serialises that list behind a
 * configuration header, and sysfsDescriptors() puts a device descriptor in front. hubDescriptors()
 * takes the same route with one fixed interface. Lengths and counts inside the configuration are
 * computed from the records, so a change to an interface or a report descriptor carries through by
 * itself.
 */
#include "sim/umockdev/descriptors.h"

namespace velto::sim::umockdev {
namespace {

constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kBulk = 0x02;

// USB descriptors are little-endian, so the low byte goes first whatever the host's order: 0x1D6B
// becomes 6B 1D.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Lays out the 18 bytes of a standard device descriptor. The last four are the string indexes for
// manufacturer, product and serial, then the configuration count. An index of 0 means there is no
// such string. Manufacturer and product share the one `strings` flag, so they appear or vanish
// together.
Bytes deviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t cls, std::uint8_t maxPacket0,
                       bool strings, bool serial, std::uint8_t configurations) {
  Bytes d{18, 0x01};
  put16(d, 0x0200);
  d.insert(d.end(), {cls, 0, 0, maxPacket0});
  put16(d, vendor);
  put16(d, product);
  put16(d, 0x0100);
  d.insert(d.end(), {static_cast<std::uint8_t>(strings ? 1 : 0), static_cast<std::uint8_t>(strings ? 2 : 0),
                     static_cast<std::uint8_t>(serial ? 3 : 0), configurations});
  return d;
}

// The body is built first because the header carries the total length. One keyboard interface
// takes 9 + 9 + 7 = 25 bytes, so its configuration reports 34; a raw HID interface with two
// endpoints adds 9 + 9 + 7 + 7 = 32, for 66.
Bytes configuration(std::uint8_t value, const std::vector<Interface>& interfaces) {
  Bytes body;
  for (const Interface& i : interfaces) {
    body.insert(body.end(), {9, 0x04, i.number, 0, static_cast<std::uint8_t>(i.endpoints.size()), i.cls,
                             i.subclass, i.protocol, 0});
    // The HID class descriptor stands between its interface and the endpoints, where HID parsers
    // look for it. It ends with the report descriptor's size, while the report descriptor itself
    // is not part of these bytes.
    if (i.hid) {
      body.insert(body.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
      put16(body, static_cast<std::uint16_t>(i.reportDescriptor.size()));
    }
    // attributes is indexed in step with endpoints, so both vectors must have the same length.
    for (std::size_t e = 0; e < i.endpoints.size(); ++e) {
      body.insert(body.end(), {7, 0x05, i.endpoints[e], i.attributes[e]});
      put16(body, i.packetSize);
      // The polling interval: 1 for interrupt endpoints, 0 for the bulk ones, which are not polled
      // periodically.
      body.push_back(i.attributes[e] == kInterrupt ? 1 : 0);
    }
  }
  Bytes config{9, 0x02};
  put16(config, static_cast<std::uint16_t>(9 + body.size()));
  config.insert(config.end(), {static_cast<std::uint8_t>(interfaces.size()), value, 0, 0x80, 50});
  config.insert(config.end(), body.begin(), body.end());
  return config;
}

// The role settles everything but the number and the addresses. A keyboard has only the IN
// endpoint and ignores `out`, so its caller passes 0; raw HID uses both, IN first.
Interface hidInterface(std::uint8_t number, HidRole role, std::uint8_t in, std::uint8_t out) {
  Interface i;
  i.number = number;
  i.cls = 0x03;
  i.hid = true;
  i.role = role;
  if (role == HidRole::keyboard) {
    i.subclass = 1;
    i.protocol = 1;
    i.endpoints = {in};
    i.attributes = {kInterrupt};
    i.packetSize = 8;
    i.reportDescriptor = keyboardReportDescriptor();
  } else {
    i.endpoints = {in, out};
    i.attributes = {kInterrupt, kInterrupt};
    i.packetSize = 32;
    i.reportDescriptor = rawHidReportDescriptor();
  }
  return i;
}

}  // namespace

// Three shapes are possible: a device that is no keyboard gets one vendor-class interface without
// endpoints, a keyboard in its bootloader gets a single bulk interface described by
// device.bootloader, and a running keyboard gets its HID interfaces.
std::vector<Interface> interfacesOf(const UsbDevice& device) {
  std::vector<Interface> interfaces;
  if (!device.keyboard) {
    Interface vendor;
    vendor.cls = 0xFF;
    interfaces.push_back(vendor);
  } else if (device.mode == Mode::bootloader) {
    const BootloaderLook& look = device.bootloader;
    Interface dfu;
    dfu.cls = look.interfaceClass;
    dfu.subclass = look.interfaceSubClass;
    dfu.endpoints = {look.outEndpoint, look.inEndpoint};
    dfu.attributes = {kBulk, kBulk};
    dfu.packetSize = look.endpointPacketSize;
    interfaces.push_back(dfu);
  } else {
    interfaces.push_back(hidInterface(0, HidRole::keyboard, 0x81, 0));
    // Interface numbers and endpoint addresses rise together so that none collides with the
    // keyboard's interface 0 and endpoint 0x81. The second raw interface (n = 1) is number 2 with
    // IN 0x83 and OUT 0x03.
    for (int n = 0; n < device.rawHidInterfaces; ++n) {
      interfaces.push_back(hidInterface(static_cast<std::uint8_t>(1 + n), HidRole::rawHid,
                                        static_cast<std::uint8_t>(0x82 + n), static_cast<std::uint8_t>(0x02 + n)));
    }
  }
  return interfaces;
}

Bytes sysfsDescriptors(const UsbDevice& device) {
  // The same test as the bootloader branch of interfacesOf(). The two must agree, or the device
  // header would describe one mode and the interfaces the other.
  const bool dfu = device.keyboard && device.mode == Mode::bootloader;
  Bytes all = deviceDescriptor(device.vendorId, device.productId, 0, dfu ? device.bootloader.maxPacketSize0 : 64,
                               !device.manufacturer.empty(), !device.serial.empty(),
                               dfu ? device.bootloader.numConfigurations : 1);
  Bytes config = configuration(dfu ? device.bootloader.configurationValue : 1, interfacesOf(device));
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

// Device header 18, configuration 9, interface 9 and endpoint 7 make 43 bytes. The hub names no
// strings.
Bytes hubDescriptors() {
  Interface hub;
  hub.cls = 0x09;
  hub.endpoints = {0x81};
  hub.attributes = {kInterrupt};
  hub.packetSize = 4;
  Bytes all = deviceDescriptor(0x1D6B, 0x0002, 0x09, 64, false, false, 1);
  Bytes config = configuration(1, {hub});
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

Bytes keyboardReportDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01,        // Generic Desktop, Keyboard, Application, ID 1
          0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,  // modifier bits
          0x75, 0x01, 0x95, 0x08, 0x81, 0x02,                    //
          0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                    // reserved byte
          0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x95, 0x05, 0x75, 0x01, 0x91, 0x02,  // five LEDs out
          0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                    //
          0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,  // six key codes
          0x05, 0x07, 0x19, 0x00, 0x29, 0xFF, 0x81, 0x00,        //
          0xC0,                                                  //
          0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,        // Consumer, Consumer Control, Application, ID 2
          0x15, 0x00, 0x26, 0x9C, 0x02, 0x19, 0x00, 0x2A, 0x9C, 0x02,  // one usage of 0..0x29C
          0x75, 0x10, 0x95, 0x01, 0x81, 0x00,                    //
          0xC0};
}

Bytes rawHidReportDescriptor() {
  return {0x06, 0x60, 0xFF, 0x09, 0x61, 0xA1, 0x01,              // vendor page 0xFF60, usage 0x61
          0x09, 0x62, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x95, 0x20, 0x75, 0x08, 0x81, 0x02,  // 32 bytes in
          0x09, 0x63, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x95, 0x20, 0x75, 0x08, 0x91, 0x02,  // 32 bytes out
          0xC0};
}

// The first byte counts the whole descriptor, header included: "ab" gives 6, 3, 'a', 0, 'b', 0.
Bytes stringDescriptor(const std::string& text) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// One language, 0x0409 (US English), low byte first.
Bytes languageDescriptor() { return {4, 0x03, 0x09, 0x04}; }

}  // namespace velto::sim::umockdev

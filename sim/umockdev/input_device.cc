/*
 * Turns the description of an input device into umockdev record text for sysfs and udev. A look is
 * built first, from the USB identity plus the key bits that keys::linuxCodeOf yields for a HID
 * usage page; inputRecords then joins it with the paths from inputDevice. The capability bitmaps
 * and the ID_INPUT properties are both computed from that look, so they cannot disagree. Nothing
 * is kept between calls.
 */
#include "sim/umockdev/input_device.h"

#include <cstdio>

#include "keys/qmk_keycodes.h"
#include "sim/umockdev/record.h"

namespace velto::sim::umockdev {
namespace {

constexpr int kInputMajor = 13;
// Linux numbers event nodes from minor 64, so event0 is 13:64 and event7 is 13:71.
constexpr int kFirstEventMinor = 64;

// `digits` is a minimum width: 3 gives "0003" with four and "3" with one, and a longer value is
// not cut.
std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// udev's input_id: a key below the buttons (or a media key above them) makes
// a key device; KEY_ESC to KEY_D all present makes a keyboard.
bool anyKey(const std::bitset<KEY_CNT>& keys) {
  // Code 0 is KEY_RESERVED and does not count. The ranges below step over the button blocks, so a
  // device with only BTN_LEFT (0x110) is no key device.
  for (std::size_t k = 1; k < KEY_CNT; ++k) {
    if (keys[k] && (k < BTN_MISC || (k >= KEY_OK && k < BTN_DPAD_UP) || k >= KEY_ALS_TOGGLE)) return true;
  }
  return false;
}
bool fullKeyboard(const std::bitset<KEY_CNT>& keys) {
  // Codes 1 (KEY_ESC) to 31 (KEY_S) must all be set; a single gap gives false.
  for (std::size_t k = 1; k < 32; ++k) {
    if (!keys[k]) return false;
  }
  return true;
}

InputLook usbLook(const UsbDevice& device, const std::string& name, const std::string& phys) {
  InputLook look;
  look.name = name;
  look.phys = phys;
  look.uniq = device.serial;
  look.id.bustype = BUS_USB;
  look.id.vendor = device.vendorId;
  look.id.product = device.productId;
  look.id.version = 0x0100;  // bcdDevice
  // Key packets carry a scan code and end in a SYN event, so both looks need these types besides
  // EV_KEY.
  look.events.set(EV_SYN).set(EV_KEY).set(EV_MSC);
  look.misc.set(MSC_SCAN);
  return look;
}

}  // namespace


// One number names both levels: 7 gives "input7/event7" below the parent, and the "device" link
// written by inputRecords relies on that layout.
InputDevice inputDevice(const std::string& parent, int number) {
  InputDevice d;
  d.number = number;
  d.inputPath = parent + "/input" + std::to_string(number);
  d.eventPath = d.inputPath + "/event" + std::to_string(number);
  d.devnode = "/dev/input/event" + std::to_string(number);
  return d;
}

std::string inputRecords(const InputDevice& device, const InputLook& look,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  // Built once and written to both records, since udev rules may match on the event node or on its
  // parent.
  std::vector<std::pair<std::string, std::string>> udev = {{"ID_INPUT", "1"}};
  if (anyKey(look.keys)) udev.emplace_back("ID_INPUT_KEY", "1");
  if (fullKeyboard(look.keys)) udev.emplace_back("ID_INPUT_KEYBOARD", "1");
  udev.insert(udev.end(), extra.begin(), extra.end());

  // For the USB bus (3) and version 0x0100 this reads like "3/342d/e58f/100", while the id
  // attributes below pad each number to four digits.
  const std::string product = hex(look.id.bustype, 1) + "/" + hex(look.id.vendor, 4) + "/" +
                              hex(look.id.product, 4) + "/" + hex(look.id.version, 1);
  Record input(device.inputPath, "input");
  input.property("PRODUCT", product)
      .property("NAME", "\"" + look.name + "\"")
      .property("PROP", kernelBitmap(look.properties))
      .property("EV", kernelBitmap(look.events))
      .property("KEY", kernelBitmap(look.keys));
  // An empty phys or uniq drops the uevent property, but the attribute below is still written,
  // with an empty value.
  if (!look.phys.empty()) input.property("PHYS", "\"" + look.phys + "\"");
  if (!look.uniq.empty()) input.property("UNIQ", "\"" + look.uniq + "\"");
  if (look.events[EV_MSC]) input.property("MSC", kernelBitmap(look.misc));
  if (look.events[EV_LED]) input.property("LED", kernelBitmap(look.leds));
  for (const auto& [key, value] : udev) input.property(key, value);
  input.attribute("name", look.name)
      .attribute("phys", look.phys)
      .attribute("uniq", look.uniq)
      .attribute("id/bustype", hex(look.id.bustype, 4))
      .attribute("id/vendor", hex(look.id.vendor, 4))
      .attribute("id/product", hex(look.id.product, 4))
      .attribute("id/version", hex(look.id.version, 4))
      .attribute("properties", kernelBitmap(look.properties))
      .attribute("capabilities/ev", kernelBitmap(look.events))
      .attribute("capabilities/key", kernelBitmap(look.keys))
      .attribute("capabilities/rel", kernelBitmap(look.relative))
      .attribute("capabilities/abs", kernelBitmap(look.absolute))
      .attribute("capabilities/msc", kernelBitmap(look.misc))
      .attribute("capabilities/led", kernelBitmap(look.leds))
      .attribute("capabilities/snd", kernelBitmap(look.sounds))
      .attribute("capabilities/sw", kernelBitmap(look.switches))
      .attribute("capabilities/ff", kernelBitmap(look.forceFeedback));

  const int minor = kFirstEventMinor + device.number;
  const std::string dev = std::to_string(kInputMajor) + ":" + std::to_string(minor);
  Record event(device.eventPath, "input");
  // The N: line wants the name without "/dev/", five characters, while DEVNAME keeps the full
  // path.
  event.node(device.devnode.substr(5))
      .property("DEVNAME", device.devnode)
      .property("MAJOR", std::to_string(kInputMajor))
      .property("MINOR", std::to_string(minor));
  for (const auto& [key, value] : udev) event.property(key, value);
  // The link is relative to the event folder: from input7/event7, "../.." is the parent folder,
  // which holds input7.
  event.attribute("dev", dev).link("device", "../../input" + std::to_string(device.number));
  return input.text() + event.text();
}

InputLook keyboardKeysLook(const UsbDevice& device, const std::string& name, const std::string& phys) {
  InputLook look = usbLook(device, name + " Keyboard", phys);
  // EV_REP announces soft repeat, and EV_LED goes with the LED bits set below.
  look.events.set(EV_LED).set(EV_REP);
  // Usages without a Linux code are skipped, and two that share a code just set the same bit.
  for (unsigned usage = 0; usage <= 0xFF; ++usage) {
    if (auto code = keys::linuxCodeOf({keys::HidPage::keyboard, static_cast<std::uint16_t>(usage)})) {
      look.keys.set(*code);
    }
  }
  for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL, LED_COMPOSE, LED_KANA}) look.leds.set(led);
  return look;
}

InputLook keyboardConsumerLook(const UsbDevice& device, const std::string& name, const std::string& phys) {
  InputLook look = usbLook(device, name + " Consumer Control", phys);
  // The consumer page is walked further than one byte, to 0x3FF. No LED or repeat type is added
  // here.
  for (unsigned usage = 0; usage <= 0x3FF; ++usage) {
    if (auto code = keys::linuxCodeOf({keys::HidPage::consumer, static_cast<std::uint16_t>(usage)})) {
      look.keys.set(*code);
    }
  }
  return look;
}

}  // namespace velto::sim::umockdev

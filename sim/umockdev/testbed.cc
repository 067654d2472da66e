/*
 * Keeps a umockdev test bed in step with the model by comparing the devices the model has with
 * those already shown. Each pass is one call of State::reconcile: it removes appearances that
 * left, adds new ones with their sysfs records and device nodes, then turns fresh key reports into
 * evdev events. The constructor runs the first pass itself and then starts a follower thread for
 * the rest; sync() and the callbacks given to the nodes run passes too, so one recursive mutex
 * guards the shared maps and counters. Entries for nodes outlive their devices, which lets nodes()
 * report on devices that are gone.
 */
#include "sim/umockdev/testbed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.h"
#include "sim/umockdev/descriptors.h"
#include "sim/umockdev/evdev_node.h"
#include "sim/umockdev/input_device.h"
#include "sim/umockdev/uinput_node.h"
#include "sim/umockdev/record.h"
#include "sim/umockdev/hidraw_node.h"
#include "sim/umockdev/usbfs_node.h"

namespace velto::sim::umockdev {
namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kController = "/devices/pci0000:00/0000:00:14.0";
constexpr int kUsbMajor = 189;
constexpr int kHidrawMajor = 240;
// How often the test bed looks at the model for changes nobody reported
// (delays running out, a test plugging the cable).
constexpr auto kFollowPeriod = std::chrono::milliseconds(5);

// Pads to three digits, as the names below /dev/bus/usb need: 4 gives "004". The values passed in
// are bytes, so they end at 255 and fit.
std::string printf3(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", value);
  return text;
}

// Pads to four hexadecimal digits: 0x5a gives "005a". Lower case goes into the USB ids and udev
// properties, upper case into the names and HID_ID of hid devices.
std::string hex4(unsigned value, bool upper = false) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value);
  return text;
}

// A USB device block: the attributes libusb and hidapi read.
Record usbDevice(const std::string& path, std::uint8_t bus, std::uint8_t devnum, const std::string& devpath,
                 const Bytes& descriptors, std::uint16_t vendor, std::uint16_t product, const UsbDevice* strings) {
  const std::string node = "bus/usb/" + printf3(bus) + "/" + printf3(devnum);
  // Each bus owns a block of 128 minors and device numbers start at 1: device 4 on bus 1 gets
  // minor 3, device 1 on bus 2 gets 128. MAJOR, MINOR and the dev attribute are all built from
  // this one value so that they agree.
  const int minor = (bus - 1) * 128 + devnum - 1;
  // The speed attribute depends on the vendor id alone: the one parentFor passes for its hubs
  // gives 480, any other gives 12.
  Record r(path, "usb");
  r.node(node)
      .property("DEVTYPE", "usb_device")
      .property("DEVNAME", "/dev/" + node)
      .property("PRODUCT", hex4(vendor) + "/" + hex4(product) + "/100")
      .property("BUSNUM", printf3(bus))
      .property("DEVNUM", printf3(devnum))
      .property("MAJOR", std::to_string(kUsbMajor))
      .property("MINOR", std::to_string(minor))
      .attribute("busnum", std::to_string(bus))
      .attribute("devnum", std::to_string(devnum))
      .attribute("devpath", devpath)
      .attribute("speed", vendor == 0x1D6B ? "480" : "12")
      .attribute("idVendor", hex4(vendor))
      .attribute("idProduct", hex4(product))
      .attribute("bcdDevice", "0100")
      .attribute("bConfigurationValue", "1")
      .attribute("bNumConfigurations", "1")
      .attribute("dev", std::to_string(kUsbMajor) + ":" + std::to_string(minor))
      .binary("descriptors", descriptors);
  // Hubs pass null and get no strings. An empty string leaves its attribute out altogether, as
  // sysfs does for a device that lacks that string descriptor.
  if (strings) {
    if (!strings->manufacturer.empty()) r.attribute("manufacturer", strings->manufacturer);
    if (!strings->product.empty()) r.attribute("product", strings->product);
    if (!strings->serial.empty()) r.attribute("serial", strings->serial);
  }
  return r;
}

// Names the device found after the first `depth` ports of the route: bus 1 with ports {1, 4, 2}
// gives "1-1" at depth 1 and "1-1.4.2" at depth 3. The ports are indexed without a check, so depth
// must not exceed their number.
std::string portName(std::uint8_t bus, const std::vector<std::uint8_t>& ports, std::size_t depth) {
  std::string name = std::to_string(bus) + "-";
  for (std::size_t i = 0; i < depth; ++i) name += (i ? "." : "") + std::to_string(ports[i]);
  return name;
}

// The same route without the bus, for devpath and the phys strings: {1, 4} at depth 2 gives "1.4".
std::string portPath(const std::vector<std::uint8_t>& ports, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += (i ? "." : "") + std::to_string(ports[i]);
  return text;
}

using Key = std::pair<std::size_t, std::uint64_t>;  // keyboard (or SIZE_MAX), session

// Stands for one appearance rather than one device: a keyboard that comes back with another
// session has another key, which is how reconcile notices the change even though the port is the
// same.
Key keyOf(const UsbDevice& device) { return {device.keyboard.value_or(SIZE_MAX), device.session}; }

// A device as the test bed shows it.
struct Appearance {
  UsbDevice device;
  std::vector<std::string> syspaths;  // device first, then its interfaces' children
  std::shared_ptr<UsbfsNode> usbfs;
  std::vector<std::shared_ptr<HidrawNode>> hidraw;
  // The keyboard interface's input devices: its keys and its consumer keys.
  std::shared_ptr<EvdevNode> keys, consumer;
};

// What udev's usb_id and path_id add to an input device of a USB interface.
std::vector<std::pair<std::string, std::string>> usbInputProperties(const UsbDevice& device, std::uint8_t interface) {
  auto underscored = [](std::string text) {
    for (char& c : text) c = c == ' ' ? '_' : c;
    return text;
  };
  char number[4];
  std::snprintf(number, sizeof number, "%02x", interface);
  std::string ports;
  for (std::size_t i = 0; i < device.ports.size(); ++i) ports += (i ? "." : "") + std::to_string(device.ports[i]);
  // ID_PATH names the same controller as kController, then the port route, then configuration 1
  // and the interface: ports {1, 4} and interface 1 give "pci-0000:00:14.0-usb-0:1.4:1.1". Spaces
  // become underscores in the maker, model and joined serial, while ID_SERIAL_SHORT keeps the
  // serial as it is.
  return {{"ID_BUS", "usb"},
          {"ID_VENDOR", underscored(device.manufacturer)},
          {"ID_VENDOR_ID", hex4(device.vendorId)},
          {"ID_MODEL", underscored(device.product)},
          {"ID_MODEL_ID", hex4(device.productId)},
          {"ID_SERIAL", underscored(device.manufacturer + "_" + device.product + "_" + device.serial)},
          {"ID_SERIAL_SHORT", device.serial},
          {"ID_USB_INTERFACE_NUM", number},
          {"ID_PATH", "pci-0000:00:14.0-usb-0:" + ports + ":1." + std::to_string(interface)}};
}


}  // namespace

// Owners of nodes that belong to no bus device.
constexpr std::size_t kVirtualOwner = SIZE_MAX - 1;  // a uinput device, by number
// Both values take the place of a keyboard index in a Key, so that nodes() can tell what to look
// up for an entry. They differ from SIZE_MAX, which keyOf uses for a device without a keyboard.
constexpr std::size_t kFixedOwner = SIZE_MAX - 2;    // /dev/uinput itself

// State shared by the follower thread, the test's thread and the node handlers. reconcile,
// showVirtual and removeVirtual take the mutex themselves; add, remove, deliverKeys, parentFor and
// allocateDevnum rely on reconcile holding it. showUinput takes no lock because the constructor
// calls it before the follower exists.
struct Testbed::State final : UinputHost {
  State(std::filesystem::path busDir, Options options)
      : busDir(busDir), wire(std::move(busDir)), options(std::move(options)) {}

  void showUinput();
  std::shared_ptr<EvdevNode> showVirtual(const InputLook& look, int& number) override;
  void removeVirtual(int number) override;
  void retire(const std::string& devnode);
  std::string rootDir() const;

  void reconcile();
  void deliverKeys();
  void add(const UsbDevice& device);
  void remove(Appearance& shown);
  std::string parentFor(std::uint8_t bus, const std::vector<std::uint8_t>& ports);
  std::uint8_t allocateDevnum(std::uint8_t bus);
  void addRecord(const std::string& text);
  void attach(const std::shared_ptr<Node>& node);

  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::filesystem::path busDir;
  Wire wire;
  Options options;
  std::recursive_mutex mutex;  // a node's request may bring the bus up to date inside a pass
  std::map<Key, Appearance> shown;
  // Hubs are only ever added: one stays in the test bed after the last device below it has left,
  // and a later device on that route uses it again.
  std::set<std::string> hubs;  // sysfs paths of root hubs and hubs
  // Numbers in use on each bus, hubs included. None is given back, so a bus has 127 to hand out
  // over the life of the test bed.
  std::map<std::uint8_t, std::set<std::uint8_t>> devnums;
  std::map<std::uint8_t, std::uint8_t> lastDevnum;
  int nextHidraw = 0;
  int nextHid = 1;
  // Input numbers are never reused: umockdev cannot show a node twice.
  int nextInput = 0;
  std::uint64_t lastReport = 0;  // the last key report turned into events
  struct Entry {
    std::shared_ptr<Node> node;
    std::string kind;
    std::uint16_t productId;
    Key owner;
  };
  std::vector<Entry> every;  // every node ever shown, for the report
  std::shared_ptr<UinputNode> uinput;
  std::string uinputLog;
  std::map<int, std::pair<InputDevice, std::shared_ptr<EvdevNode>>> virtuals;  // by input number

  std::atomic<bool> stopping{false};
  platform::UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};  // wakes the follower to stop
  std::thread follower;
};

// The message is copied before the GError that owns it is freed. A failure that sets no error
// still throws, with a fixed text.
void Testbed::State::addRecord(const std::string& text) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev: cannot add device: " + message);
  }
}

// Called ahead of addRecord for each kind of node, so a program that opens the node the moment it
// appears already meets its handler.
void Testbed::State::attach(const std::shared_ptr<Node>& node) {
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, node->devnode().c_str(), node->handler(), &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev: cannot attach " + node->devnode() + ": " + message);
  }
}

std::uint8_t Testbed::State::allocateDevnum(std::uint8_t bus) {
  std::set<std::uint8_t>& used = devnums[bus];
  std::uint8_t candidate = lastDevnum[bus];
  // Goes on from the last number given instead of taking the lowest free one: after 4 comes 5, and
  // after 127 the remainder is 0, so the search wraps to 1. Number 0 is never produced. 127 tries
  // visit each number once, after which the bus is full.
  for (int tries = 0; tries < 127; ++tries) {
    candidate = static_cast<std::uint8_t>(candidate % 127 + 1);
    if (used.insert(candidate).second) {
      lastDevnum[bus] = candidate;
      return candidate;
    }
  }
  throw std::runtime_error("umockdev: no free device number on bus " + std::to_string(bus));
}

// The sysfs path of the hub the port list ends on, added when missing.
std::string Testbed::State::parentFor(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  std::string path = std::string("/sys") + kController + "/usb" + std::to_string(bus);
  // The root hub claims number 1 without touching lastDevnum. The first allocateDevnum on this bus
  // therefore tries 1, finds it taken and gives 2. For that to hold, add has to call parentFor
  // before it allocates a number for the device.
  if (hubs.insert(path).second) {
    devnums[bus].insert(1);
    addRecord(usbDevice(path, bus, 1, "0", hubDescriptors(), 0x1D6B, 0x0002, nullptr).text());
  }
  // Stops one port short, since the last port holds the device itself: ports {1, 4, 2} on bus 1
  // pass through "1-1" and "1-1.4". Going from the root outwards adds each hub after its parent.
  for (std::size_t depth = 1; depth < ports.size(); ++depth) {
    path += "/" + portName(bus, ports, depth);
    if (!hubs.insert(path).second) continue;
    addRecord(usbDevice(path, bus, allocateDevnum(bus), portPath(ports, depth), hubDescriptors(), 0x1D6B, 0x0002,
                        nullptr)
                  .text());
  }
  return path;
}

void Testbed::State::add(const UsbDevice& device) {
  if (device.ports.empty()) throw std::runtime_error("umockdev: a USB device in sysfs always sits on a port");
  const Key key = keyOf(device);
  const std::string name = portName(device.bus, device.ports, device.ports.size());
  const std::string path = parentFor(device.bus, device.ports) + "/" + name;
  const std::uint8_t devnum = allocateDevnum(device.bus);
  const std::string devnode = "/dev/bus/usb/" + printf3(device.bus) + "/" + printf3(devnum);

  Appearance appearance;
  appearance.device = device;
  // The driver option applies to a keyboard in bootloader mode only; any other device gets none,
  // whatever the options say.
  const bool bootloader = device.keyboard && device.mode == Mode::bootloader;
  appearance.usbfs = std::make_shared<UsbfsNode>(devnode, wire, device,
                                                 bootloader ? options.bootloaderDriver : std::nullopt,
                                                 [this] { reconcile(); });
  attach(appearance.usbfs);
  every.push_back({appearance.usbfs, "usbfs", device.productId, key});

  std::string text =
      usbDevice(path, device.bus, devnum, portPath(device.ports, device.ports.size()), sysfsDescriptors(device),
                device.vendorId, device.productId, &device)
          .text();
  appearance.syspaths.push_back(path);
  // Nodes that still need their terminal. The test bed can give a descriptor for a node only once
  // its record has been added, so these wait until after addRecord below.
  std::vector<std::pair<std::shared_ptr<HidrawNode>, std::string>> terminals;
  std::vector<std::shared_ptr<EvdevNode>> inputs;
  // Every level appends to `text` and to `syspaths` in the same order, parent before child:
  // interface, hid, hidraw, then input and event. remove() walks `syspaths` backwards and depends
  // on this order.
  for (const Interface& i : interfacesOf(device)) {
    const std::string interfacePath = path + "/" + name + ":1." + std::to_string(i.number);
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%02x", i.number);
    Record interface(interfacePath, "usb");
    interface.property("DEVTYPE", "usb_interface")
        .property("INTERFACE", std::to_string(i.cls) + "/" + std::to_string(i.subclass) + "/" +
                                   std::to_string(i.protocol))
        .attribute("bInterfaceNumber", numbers)
        .attribute("bAlternateSetting", " 0")
        .attribute("bNumEndpoints", std::to_string(i.endpoints.size()))
        .attribute("bInterfaceClass", std::to_string(i.cls));
    text += interface.text();
    appearance.syspaths.push_back(interfacePath);
    // An interface that is not HID ends with its usb_interface record and gets no node of its own.
    if (!i.hid) continue;

    // With vendor 0x12ab, product 0x34cd and a counter of 1 this gives "0003:12AB:34CD.0001". The
    // counter rises with each HID interface shown, so a device that returns to its port gets a new
    // name.
    const std::string hidName = "0003:" + hex4(device.vendorId, true) + ":" + hex4(device.productId, true) + "." +
                                hex4(static_cast<unsigned>(nextHid++), true);
    const std::string hidPath = interfacePath + "/" + hidName;
    const std::string hidDeviceName = device.manufacturer + " " + device.product;
    const std::string phys =
        "usb-0000:00:14.0-" + portPath(device.ports, device.ports.size()) + "/input" + std::to_string(i.number);
    Record hid(hidPath, "hid");
    hid.property("HID_ID", "0003:0000" + hex4(device.vendorId, true) + ":0000" + hex4(device.productId, true))
        .property("HID_NAME", hidDeviceName)
        .property("HID_PHYS", phys)
        .property("HID_UNIQ", device.serial)
        .binary("report_descriptor", i.reportDescriptor);
    text += hid.text();
    appearance.syspaths.push_back(hidPath);

    const int minor = nextHidraw++;
    const std::string hidrawName = "hidraw" + std::to_string(minor);
    const std::string hidrawPath = hidPath + "/hidraw/" + hidrawName;
    // The device link is resolved from the hidraw directory: three steps up lead past "hidraw" and
    // the hid device to the interface, and the hid name then leads back down to the hid device.
    Record hidraw(hidrawPath, "hidraw");
    hidraw.node(hidrawName)
        .property("DEVNAME", "/dev/" + hidrawName)
        .property("MAJOR", std::to_string(kHidrawMajor))
        .property("MINOR", std::to_string(minor))
        .attribute("dev", std::to_string(kHidrawMajor) + ":" + std::to_string(minor))
        .link("device", "../../../" + hidName);
    text += hidraw.text();
    appearance.syspaths.push_back(hidrawPath);

    auto node = std::make_shared<HidrawNode>("/dev/" + hidrawName, wire, device, i.role, i.reportDescriptor,
                                             [this] { reconcile(); });
    attach(node);
    every.push_back({node, i.role == HidRole::rawHid ? "hidraw raw" : "hidraw keyboard", device.productId, key});
    appearance.hidraw.push_back(node);
    terminals.emplace_back(node, "/dev/" + hidrawName);
    // Only the keyboard interface of a device that has a keyboard index goes on to input devices;
    // a raw interface stops at its hidraw node.
    if (i.role != HidRole::keyboard || !device.keyboard) continue;

    // The kernel's HID driver makes one input device per application.
    for (bool consumer : {false, true}) {
      const InputDevice input = inputDevice(hidPath + "/input", nextInput++);
      const InputLook look = consumer ? keyboardConsumerLook(device, hidDeviceName, phys)
                                      : keyboardKeysLook(device, hidDeviceName, phys);
      text += inputRecords(input, look, usbInputProperties(device, i.number));
      appearance.syspaths.push_back(input.inputPath);
      appearance.syspaths.push_back(input.eventPath);
      auto evdev = std::make_shared<EvdevNode>(input.devnode, look);
      attach(evdev);
      every.push_back({evdev, consumer ? "evdev consumer" : "evdev keys", device.productId, key});
      (consumer ? appearance.consumer : appearance.keys) = evdev;
      inputs.push_back(evdev);
    }
  }
  // The device and all its children go in with a single call, after the handlers of all their
  // nodes have been attached.
  addRecord(text);
  for (auto& [node, devnodePath] : terminals) {
    node->useTerminal(umockdev_testbed_get_dev_fd(testbed, devnodePath.c_str()));
  }
  gchar* rootDir = umockdev_testbed_get_root_dir(testbed);
  for (auto& input : inputs) input->useTerminal(umockdev_testbed_get_dev_fd(testbed, input->devnode().c_str()), rootDir);
  g_free(rootDir);
  // Entered last, so the key counts as shown only when every step above succeeded. After an
  // exception the key is still absent, and the next pass calls add for it again.
  shown.emplace(key, std::move(appearance));
}

// Marks every node gone before the first uevent is sent, so a program that reacts to the event by
// using its open descriptor meets a node that already knows. The entry in `shown` is left for the
// caller to erase.
void Testbed::State::remove(Appearance& appearance) {
  appearance.usbfs->markGone();
  for (auto& node : appearance.hidraw) node->markGone();
  std::vector<std::shared_ptr<EvdevNode>> inputs;
  // Both pointers are null for an appearance without a keyboard interface.
  for (auto& node : {appearance.keys, appearance.consumer}) {
    if (node) inputs.push_back(node);
  }
  for (auto& node : inputs) node->markGone();
  // Children first, each with its uevent while it still exists.
  for (auto it = appearance.syspaths.rbegin(); it != appearance.syspaths.rend(); ++it) {
    umockdev_testbed_uevent(testbed, it->c_str(), "remove");
    umockdev_testbed_remove_device(testbed, it->c_str());
  }
  std::vector<std::string> devnodes = {appearance.usbfs->devnode()};
  for (auto& node : appearance.hidraw) devnodes.push_back(node->devnode());
  for (auto& node : inputs) devnodes.push_back(node->devnode());
  for (const std::string& devnode : devnodes) retire(devnode);
  // The device number stays taken: its node is a tombstone now.
}

std::string Testbed::State::rootDir() const {
  gchar* dir = umockdev_testbed_get_root_dir(testbed);
  const std::string root = dir;
  g_free(dir);
  return root;
}

// The node of a device that left: no handler, and a stale open fails rather
// than reaching the host's /dev, as the preload passes a path the test bed
// lacks on to the real one.
void Testbed::State::retire(const std::string& devnode) {
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(testbed, devnode.c_str(), &error);
  if (error) g_error_free(error);
  // A directory now holds the name: the path still exists in the test bed, and opening it for
  // writing fails with EISDIR. This is also why a node name cannot be given to a later device.
  const std::string tombstone = rootDir() + devnode;
  ::unlink(tombstone.c_str());
  ::mkdir(tombstone.c_str(), 0755);
}

void Testbed::State::showUinput() {
  // The log lies inside the test bed's root, so its path differs from one test bed to the next.
  uinputLog = rootDir() + "/uinput-events.log";
  uinput = std::make_shared<UinputNode>("/dev/uinput", *this, uinputLog);
  attach(uinput);
  Record misc("/sys/devices/virtual/misc/uinput", "misc");
  misc.node("uinput")
      .property("DEVNAME", "/dev/uinput")
      .property("MAJOR", "10")
      .property("MINOR", "223")
      .attribute("dev", "10:223");
  addRecord(misc.text());
  every.push_back({uinput, "uinput", 0, {kFixedOwner, 0}});
}

std::shared_ptr<EvdevNode> Testbed::State::showVirtual(const InputLook& look, int& number) {
  // UinputNode calls this while it answers UI_DEV_CREATE, outside any pass, so the lock is taken
  // here; it keeps nextInput and the maps consistent with a pass on another thread.
  std::lock_guard lock(mutex);
  // What input_register_device does to every device.
  InputLook shown = look;
  shown.events.set(EV_SYN);
  shown.keys.reset(KEY_RESERVED);
  // Physical keyboards and virtual devices draw from the same counter, so their inputN and eventN
  // names cannot collide. The caller keeps the number to name the device and to remove it later.
  number = nextInput++;
  const InputDevice input = inputDevice("/sys/devices/virtual/input", number);
  auto node = std::make_shared<EvdevNode>(input.devnode, shown);
  attach(node);
  addRecord(inputRecords(input, shown, {}));
  node->useTerminal(umockdev_testbed_get_dev_fd(testbed, input.devnode.c_str()), rootDir());
  every.push_back({node, "evdev uinput", look.id.product, {kVirtualOwner, static_cast<std::uint64_t>(number)}});
  virtuals[number] = {input, node};
  return node;
}

void Testbed::State::removeVirtual(int number) {
  std::lock_guard lock(mutex);
  auto it = virtuals.find(number);
  if (it == virtuals.end()) return;
  // These are references into the map entry, so the entry is erased only after the last use of
  // them.
  const auto& [input, node] = it->second;
  node->markGone();
  for (const std::string& path : {input.eventPath, input.inputPath}) {
    umockdev_testbed_uevent(testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, path.c_str());
  }
  retire(input.devnode);
  virtuals.erase(it);
}

void Testbed::State::reconcile() {
  std::lock_guard lock(mutex);
  std::vector<UsbDevice> devices = wire.devices();
  std::set<Key> wanted;
  for (const UsbDevice& d : devices) wanted.insert(keyOf(d));
  // Departures come before arrivals because the sysfs path is made from bus and ports alone: when
  // a keyboard changes mode on port 2 of bus 1, the old and the new appearance are both called
  // "1-2", and the old one has to free the path first.
  for (auto it = shown.begin(); it != shown.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    remove(it->second);
    it = shown.erase(it);
  }
  for (const UsbDevice& d : devices) {
    if (!shown.count(keyOf(d))) add(d);
  }
  // Runs after the additions so that keys sent by an appearance that is new in this pass find its
  // nodes.
  deliverKeys();
}

// Each key report the keyboard sent becomes what the kernel's HID input
// driver makes of it: the usage as MSC_SCAN, the key, SYN_REPORT, on the
// node of the usage's application; a usage with no key code is dropped.
void Testbed::State::deliverKeys() {
  // Starts from the old position, and keyReports moves it on to the newest report. It is stored
  // after the loop even when reports were skipped, so a key for a vanished appearance is dropped
  // for good and not tried again.
  std::uint64_t latest = lastReport;
  for (const KeyReport& r : wire.keyReports(lastReport, latest)) {
    auto shownAt = shown.find({r.keyboard, r.session});
    if (shownAt == shown.end()) continue;  // an appearance that is gone already
    const std::shared_ptr<EvdevNode>& node =
        r.usage.page == keys::HidPage::consumer ? shownAt->second.consumer : shownAt->second.keys;
    const auto code = keys::linuxCodeOf(r.usage);
    if (!node || !code) continue;
    // The scan value carries the usage page in its upper half and the usage in its lower half:
    // page 0x0C with usage 0xE9 gives 0x000C00E9.
    node->input(EV_MSC, MSC_SCAN, static_cast<std::int32_t>(static_cast<unsigned>(r.usage.page) << 16 | r.usage.usage),
                r.at);
    node->input(EV_KEY, *code, r.down ? 1 : 0, r.at);
    node->input(EV_SYN, SYN_REPORT, 0, r.at);
  }
  lastReport = latest;
}

Testbed::Testbed(std::filesystem::path busDir, Options options)
    : state_(std::make_unique<State>(std::move(busDir), std::move(options))) {
  // Keys pressed before the test bed existed reached no host.
  state_->wire.keyReports(UINT64_MAX, state_->lastReport);
  state_->showUinput();
  // The first pass runs on the caller's thread, so a device that cannot be added makes the
  // constructor throw; in the follower the same error would be swallowed.
  state_->reconcile();
  // Checked before the thread starts, because an exception thrown afterwards would destroy a
  // joinable std::thread and terminate the program.
  if (state_->stop.get() < 0) throw std::runtime_error("umockdev: eventfd failed");
  // The model replaces its state file on every change, a key press included:
  // the follower wakes for that at once, and looks every few milliseconds
  // anyway for delays running out.
  state_->follower = std::thread([state = state_.get()] {
    // inotify only shortens the wait. When it cannot be set up, the poll below leaves its
    // descriptor out and the loop runs on the timeout alone.
    platform::UniqueFd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes.get() >= 0) ::inotify_add_watch(changes.get(), state->busDir.c_str(), IN_MOVED_TO);
    while (true) {
      pollfd fds[2] = {{state->stop.get(), POLLIN, 0}, {changes.get(), POLLIN, 0}};
      ::poll(fds, changes.get() >= 0 ? 2 : 1, static_cast<int>(kFollowPeriod.count()));
      if (state->stopping) break;
      char drained[4096];
      // Empties the queue, since unread events would make the next poll return at once. The
      // descriptor is non-blocking, so the loop ends when nothing is left.
      while (changes.get() >= 0 && ::read(changes.get(), drained, sizeof drained) > 0) {
      }
      try {
        state->reconcile();
      } catch (const std::exception&) {
        // The next pass tries again; a test that needs the bus now calls sync().
      }
    }
  });
}

Testbed::~Testbed() {
  // Set before the eventfd is written, so that the follower finds the flag when the write wakes
  // it.
  state_->stopping = true;
  const std::uint64_t one = 1;
  if (::write(state_->stop.get(), &one, sizeof one) != sizeof one) {
    // It still sees `stopping` within one period.
  }
  // The follower uses the raw State pointer and the test bed, so it has to end before either is
  // released.
  state_->follower.join();
  g_object_unref(state_->testbed);
}

std::string Testbed::root() const {
  gchar* dir = umockdev_testbed_get_root_dir(state_->testbed);
  std::string text = dir;
  g_free(dir);
  return text;
}

std::vector<std::string> Testbed::environment() const {
  return {"UMOCKDEV_DIR=" + root(), std::string("LD_PRELOAD=") + kPreload};
}

void Testbed::sync() { state_->reconcile(); }

std::vector<UinputEvent> Testbed::uinputEvents() const { return state_->uinput->events(); }

std::filesystem::path Testbed::uinputLog() const { return state_->uinputLog; }

std::vector<NodeReport> Testbed::nodes() const {
  std::lock_guard lock(state_->mutex);
  std::vector<NodeReport> reports;
  // `every` holds shared pointers, so the counters of a node can still be read after its device
  // has left. Whether it is present comes from looking up its owner in the map for that kind;
  // /dev/uinput itself is always present.
  for (const State::Entry& e : state_->every) {
    NodeReport r;
    r.devnode = e.node->devnode();
    r.kind = e.kind;
    r.productId = e.productId;
    if (e.owner.first == kFixedOwner) {
      r.present = true;
    } else if (e.owner.first == kVirtualOwner) {
      r.present = state_->virtuals.count(static_cast<int>(e.owner.second)) > 0;
    } else {
      r.present = state_->shown.count(e.owner) > 0;
    }
    r.opens = e.node->opens();
    r.openNow = e.node->openNow();
    if (auto* usbfs = dynamic_cast<UsbfsNode*>(e.node.get())) r.usbfs = usbfs->record();
    if (auto* evdev = dynamic_cast<EvdevNode*>(e.node.get())) r.grabbed = evdev->grabbed();
    reports.push_back(r);
  }
  return reports;
}

void runUnderPreload(int argc, char** argv) {
  (void)argc;
  // Not umockdev_in_mock_environment(): it answers for /sys and remembers the
  // answer, which is "no" until a test bed exists.
  const char* old = std::getenv("LD_PRELOAD");
  // The dynamic linker reads LD_PRELOAD only when a program starts, hence the restart below. The
  // restarted program finds the library named here and returns, which ends the cycle.
  if (old && std::strstr(old, kPreload)) return;
  std::string preload = kPreload;
  if (old && *old) preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitized program would otherwise refuse a library loaded before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Existing options are kept and the new one is joined with a colon: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  std::string options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                        "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Reached only when execv failed, since on success it does not return.
  std::perror("execv under the umockdev preload");
  std::_Exit(127);
}

}  // namespace velto::sim::umockdev

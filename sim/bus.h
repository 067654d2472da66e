#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keys/qmk_keycodes.h"
#include "platform/clock.h"
#include "sim/buildset.h"

// A simulated USB bus with one or more keyboards, kept in a folder so that a
// test, the velto-sim command and the stand-in libusb / hidapi libraries
// loaded into the real tools all see the same keyboards.
//
// Folder layout: "state.json" (devices, modes, options, faults, held keys
// and the latest key reports), "counters.bin", "keyboard-N.flash" (262,144
// bytes per keyboard), "keyboard-N.keymap" (120 bytes), "keyboard-N.encoders"
// (40 bytes) and "lock". Every operation takes an exclusive flock on "lock",
// reads the state, acts and replaces "state.json" atomically (temporary file
// and rename); a flash page is changed with a single pwrite. A process killed
// at any point therefore leaves a state that the next one reads as a whole.
//
// Time: delays are measured on the model's clock (see useClock). Times in the
// state file are that clock's uptime, so a folder is used with one clock: the
// system clock across processes, or a test's virtual clock in-process.
namespace velto::sim {

enum class Mode { absent, application, bootloader };

// Milliseconds between a cause and the keyboard's next appearance on the bus.
struct Delays {
  std::chrono::milliseconds toBootloader{0};   // after the raw-HID switch report
  std::chrono::milliseconds toApplication{0};  // after the bootloader's leave request
  std::chrono::milliseconds replug{0};         // after plug
  std::chrono::milliseconds reply{0};          // before each bulk or raw-HID reply is ready
  // After each appearance in application mode: until its hidraw nodes exist,
  // and until they may be opened (udev applying the access rule).
  std::chrono::milliseconds hidraw{0};
  std::chrono::milliseconds hidrawAccess{0};
};

// A transfer-level fault, armed on one keyboard. It fires once, on the `nth`
// matching request counted from when it was armed; `command` restricts the
// count to requests with that first byte (bootloader command byte, or the
// first byte of a raw-HID report), nullopt counts every request of the
// channel.
enum class FaultKind {
  fail,         // the OUT transfer / hid_write fails; the request is not executed
  noReply,      // executed, but no reply ever comes (the IN transfer times out)
  corrupt,      // one data byte flipped: in a read reply, or in the page written
  wrongLength,  // reply one byte short (bulk) / 31 bytes (raw HID)
  wrongEcho,    // reply byte 0 is not the command
  wrongStatus,  // bootloader reply status 0x01
  cutCable,       // the transfer fails and the keyboard is unplugged
  cutCableAfter,  // executed, then the keyboard is unplugged before it replies
};
enum class Channel { bootloader, hid };

struct Fault {
  FaultKind kind = FaultKind::fail;
  Channel channel = Channel::bootloader;
  int nth = 1;
  std::optional<std::uint8_t> command;
};

// How the bootloader presents itself; the defaults are the real chip's, every
// field exists so a test can present a wrong one.
struct BootloaderLook {
  std::uint16_t productId = 0xDFA0;
  std::uint8_t numConfigurations = 1;
  std::uint8_t maxPacketSize0 = 64;
  std::uint8_t configurationValue = 1;
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t interfaceSubClass = 0xFF;
  std::uint16_t endpointPacketSize = 64;
  std::uint8_t outEndpoint = 0x01;
  std::uint8_t inEndpoint = 0x81;
  std::string manufacturer = "Westberry Tech.";
  std::string product = "WB Device in DFU Mode";
  // Identify reply bytes 2..15: version 0x0D 0x04, chip 0x3A50E980,
  // flash size 0x40000, second capacity word 0x9000 (all little-endian).
  std::vector<std::uint8_t> identify{0x0D, 0x04, 0x80, 0xE9, 0x50, 0x3A, 0x00, 0x00,
                                     0x04, 0x00, 0x00, 0x90, 0x00, 0x00};
  bool configUnreadable = false;  // libusb_get_config_descriptor answers LIBUSB_ERROR_IO
  bool openFails = false;   // libusb_open answers LIBUSB_ERROR_ACCESS
  bool claimBusy = false;   // libusb_claim_interface answers LIBUSB_ERROR_BUSY
};

// How the running firmware answers over raw HID. Unset fields follow from
// what the flash holds.
enum class IdentityReply {
  normal,
  none,         // the query is swallowed
  short31,      // 31-byte report
  long64,       // 64-byte report
  wrongMarker,  // byte 6 is 0x02 instead of 0x01
  noOffice,     // "OFFICE" missing
};
struct ApplicationLook {
  std::optional<int> reportedRevision;     // identity reply byte 7
  std::optional<std::string> productString;
  IdentityReply identityReply = IdentityReply::normal;
  std::uint16_t viaProtocol = 0x000C;
  std::uint32_t viaFirmwareVersion = 1;
  std::uint8_t viaLayers = 5;
  int rawHidInterfaces = 1;  // two makes one keyboard show two matching interfaces
  bool hidOpenRefused = false;  // hid_open_path fails, as without access to the hidraw node
};

// Test-only, for fuzzing what the tools make of a keyboard's replies: one
// entry of a reply script, spent by one request on either channel. The
// request still acts on the keyboard as usual; only what comes back changes.
struct ScriptedReply {
  bool own = false;            // the model's own reply, as without a script
  std::vector<Bytes> replies;  // otherwise these, none for silence: the
                               // bootloader sends the first one only, raw HID
                               // queues each as one input report
};

struct KeyboardOptions {
  // The flash starts as this build-set image: revision 33..36, or the
  // factory image when `factory` is set.
  int revision = 36;
  bool factory = false;
  std::uint64_t serial = kDefaultSerial;  // seeds the bytes above 0x38000
  std::uint8_t bus = 1;
  std::vector<std::uint8_t> ports{1};     // empty: a device without a port path
  bool plugged = true;
  bool startInBootloader = false;
  // While set, the user "presses" Fn plus the top-left key this long after a
  // bootloader key lands on a Fn layer (tests of the hand-entered bootloader).
  std::optional<std::chrono::milliseconds> pressBootKeyAfter;
  Delays delays;
  BootloaderLook bootloader;
  ApplicationLook application;
  std::vector<Fault> faults;
  // Test-only (see ScriptedReply): while set, every request is answered by
  // the script's next entry, and once it is spent by nothing at all.
  std::optional<std::vector<ScriptedReply>> replyScript;
};

// Some other USB device on the bus (a mouse, a hub, or a device of the
// keyboard's vendor with another product id).
struct OtherDevice {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t bus = 1;
  std::vector<std::uint8_t> ports{9};
};

// Requests the keyboard received, by kind, plus transfer totals.
struct KeyboardCounters {
  std::map<std::string, std::uint64_t> requests;  // see requestNames() for the keys
  std::uint64_t count(const std::string& name) const;
};
// The names counted: bootloader "identify", "readPage", "erasePage",
// "writePage", "leave", "badRequest"; raw HID "identityQuery", "bootSwitch",
// "viaProtocol", "viaFirmwareVersion", "viaLayerCount", "viaGetKeycode",
// "viaSetKeycode", "otherReport"; transfers "bulkOut", "bulkIn", "hidWrite",
// "hidRead"; faults "faultsFired"; requests answered by a reply script
// "scripted".
const std::vector<std::string>& requestNames();

// What callers of the stand-in libraries took and gave back, bus-wide.
struct ResourceCounters {
  std::uint64_t referencesTaken = 0;     // device list entries + libusb_ref_device
  std::uint64_t referencesReturned = 0;  // libusb_unref_device + freed list entries
  std::uint64_t usbOpened = 0;
  std::uint64_t usbClosed = 0;
  std::uint64_t interfacesClaimed = 0;
  std::uint64_t interfacesReleased = 0;
  std::uint64_t hidOpened = 0;
  std::uint64_t hidClosed = 0;
  std::uint64_t contextsCreated = 0;
  std::uint64_t contextsEnded = 0;

  std::uint64_t referencesHeld() const { return referencesTaken - referencesReturned; }
  std::uint64_t handlesOpen() const { return usbOpened - usbClosed + hidOpened - hidClosed; }
};

struct KeyboardStatus {
  Mode mode = Mode::absent;
  std::optional<Firmware> firmware;  // what the flash runs, nullopt: nothing known
  std::string port;                  // "2.1.4"
  std::uint64_t session = 0;         // changes with every appearance on the bus
  KeyboardCounters counters;
};

// One key of the keyboard's HID input reports going down or up: what the
// host's HID driver is told. The bus keeps the latest ones, numbered, so that
// a test bed in another process turns each into input events exactly once.
struct KeyReport {
  std::uint64_t sequence = 0;  // 1, 2, ... across the bus
  std::size_t keyboard = 0;
  std::uint64_t session = 0;   // the appearance that sent it
  keys::HidUsage usage;
  bool down = false;
  std::chrono::nanoseconds at{0};  // when, on the model's clock
};

// The model's clock. Defaults to the system clock; an in-process test on
// virtual time hands its clock over before touching the bus, and the
// stand-ins then sleep and measure delays on it.
void useClock(platform::Clock& clock);
platform::Clock& modelClock();

class Bus {
 public:
  // Creates (or replaces) a bus folder holding these keyboards and devices.
  static Bus create(const std::filesystem::path& dir, const std::vector<KeyboardOptions>& keyboards,
                    const std::vector<OtherDevice>& others = {});
  // Opens an existing bus folder; throws std::runtime_error when it is none.
  explicit Bus(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::size_t keyboardCount() const;

  KeyboardStatus status(std::size_t keyboard = 0) const;
  ResourceCounters resources() const;
  Bytes flash(std::size_t keyboard = 0) const;
  void setFlash(const Bytes& image, std::size_t keyboard = 0);
  Bytes keymap(std::size_t keyboard = 0) const;
  void setKeycode(int layer, int row, int column, std::uint16_t keycode, std::size_t keyboard = 0);
  Bytes encoders(std::size_t keyboard = 0) const;
  void setEncoderKeycode(int layer, int encoder, bool clockwise, std::uint16_t keycode, std::size_t keyboard = 0);

  // The user works the keyboard's controls. The running firmware sends what
  // layer 0 of its keymap holds there: a key that is released sends the
  // release of what its press sent; a usage held by two keys goes up with the
  // last of them; an encoder step taps its keycode (press, then release).
  // Layer, macro and other keycodes that send no usage send nothing. Each
  // returns false, changing nothing, unless the keyboard is on the bus
  // running its firmware. Unplugging and every new appearance let go of all
  // held keys (the host then hears no release: the device is gone).
  bool press(int row, int column, std::size_t keyboard = 0);
  bool release(int row, int column, std::size_t keyboard = 0);
  bool turn(int encoder, bool clockwise, std::size_t keyboard = 0);
  // Matrix positions held now, as {row, column}.
  std::vector<std::pair<int, int>> held(std::size_t keyboard = 0) const;

  // Cable out: gone from the bus at once. Cable in: appears after the replug
  // delay, in the mode the flash decides (application when it holds a known
  // program, else the bootloader).
  void unplug(std::size_t keyboard = 0);
  void plug(std::size_t keyboard = 0);
  // The user holds Fn and presses the top-left key: when a Fn-layer key holds
  // the bootloader keycode the running firmware restarts into its bootloader.
  // Returns whether it did.
  bool pressBootKey(std::size_t keyboard = 0);

  void arm(const Fault& fault, std::size_t keyboard = 0);
  // Test-only: replaces the keyboard's reply script; the next request spends
  // its first entry.
  void scriptReplies(std::vector<ScriptedReply> script, std::size_t keyboard = 0);
  void setDelays(const Delays& delays, std::size_t keyboard = 0);

 private:
  std::filesystem::path dir_;
};

}  // namespace velto::sim

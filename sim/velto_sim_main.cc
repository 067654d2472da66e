// velto-sim: creates, shows and drives a simulated keyboard bus folder for
// tests, demos and anyone checking the firmware tools by hand.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/catalog.h"
#include "sim/digest.h"
#include "sim/state.h"

namespace {

namespace sim = velto::sim;
using nlohmann::ordered_json;

// Appended to each usage error. The text is not built from the option tables, so an option added
// to valueOptions() or flagOptions() has to be written here too.
constexpr const char* kUsage = R"(usage:
  velto-sim create DIR [options]     a new bus folder (replaces an existing one)
  velto-sim show DIR                 mode, revision, digests and counters as JSON
  velto-sim plug DIR [--keyboard N]
  velto-sim unplug DIR [--keyboard N]
  velto-sim press-boot-key DIR [--keyboard N]
  velto-sim arm DIR --fault FAULT [--keyboard N]
  velto-sim read-flash DIR FILE [--keyboard N]
  velto-sim write-flash DIR FILE [--keyboard N]
  velto-sim press DIR CONTROL [--keyboard N] [--catalog FILE]     holds a key down
  velto-sim release DIR CONTROL [--keyboard N] [--catalog FILE]   lets it go
  velto-sim tap DIR CONTROL [--keyboard N] [--catalog FILE]       press and release
  velto-sim turn DIR knob|lever left|right [--keyboard N] [--catalog FILE]
    CONTROL is a control id of the settings page's catalog (k1..k10,
    knob_press, lever_press; tap also takes knob_left and the like)
create options (the first keyboard; --second-OPTION for a second one):
  --revision 33|34|35|36|factory   --port BUS.PORT.PORT   --serial N
  --bootloader (start in the bootloader)   --unplugged
  --switch-delay MS --leave-delay MS --replug-delay MS --reply-delay MS
  --hidraw-delay MS --hidraw-access-delay MS (after each start of the firmware)
  --fault KIND@N[:COMMAND][/hid]  KIND: fail no-reply corrupt wrong-length
                                  wrong-echo wrong-status cut-cable cut-cable-after
  --identity-reply normal|none|short|long|wrong-marker|no-office
  --report-revision N  --product-string TEXT  --raw-hid-interfaces N
  --via-protocol N  --via-layers N  --press-boot-key-after MS
  --bootloader-pid N  --bootloader-manufacturer TEXT  --bootloader-product TEXT
  --max-packet N  --endpoint-packet N  --identify HEX28  --open-fails  --claim-busy
  --config-unreadable  --hid-open-refused
  --other VENDOR:PRODUCT@PORT      another USB device on the bus
)";

// Reports a bad command line by throwing; main() prints the message and returns 2. Being noreturn,
// it lets callers go on as if the checked condition holds, and lets run() end without a return
// value.
[[noreturn]] void usage(const std::string& problem) {
  throw std::invalid_argument(problem + "\n" + kUsage);
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a leading zero means
// octal, so "010" gives 8. Negative values pass; callers check their own ranges.
long number(const std::string& text) {
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used, 0);
  } catch (const std::exception&) {
    // Text without a number and a value too large for long end in the same usage error.
    usage("not a number: " + text);
  }
  // stol stops at the first character it cannot use: for "12x" it reads 12 and sets used to 2,
  // which differs from the length 3, so the text is refused.
  if (used != text.size()) usage("not a number: " + text);
  return value;
}

std::uint8_t byteOf(const std::string& text) {
  long value = number(text);
  if (value < 0 || value > 255) usage("out of range: " + text);
  return static_cast<std::uint8_t>(value);
}

// The first part is the bus and the rest are the ports along the path: "1.2.3" gives bus 1 and
// ports {2, 3}, while "1" gives bus 1 and no ports. An empty part, as in "1..2", is refused by
// number().
void setPort(const std::string& text, std::uint8_t& bus, std::vector<std::uint8_t>& ports) {
  std::vector<std::uint8_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // For the last part dot is npos; the length is then larger than what remains, and substr cuts
    // it to the end of the text.
    parts.push_back(byteOf(text.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bus = parts.front();
  ports.assign(parts.begin() + 1, parts.end());
}

// Takes the text apart from the outside in: the "/hid" suffix, then the kind before '@', then the
// command after ':'. "fail@2:0x10/hid" gives kind fail, nth 2, command 16 and the hid channel.
// Without a suffix or a command, those fields keep the defaults of sim::Fault.
sim::Fault parseFault(const std::string& text) {
  // KIND@N[:COMMAND][/hid]
  sim::Fault fault;
  std::string rest = text;
  if (rest.size() > 4 && rest.substr(rest.size() - 4) == "/hid") {
    fault.channel = sim::Channel::hid;
    rest.resize(rest.size() - 4);
  }
  std::size_t at = rest.find('@');
  if (at == std::string::npos) usage("a fault is KIND@N[:COMMAND][/hid]: " + text);
  fault.kind = sim::parseName<sim::FaultKind>(rest.substr(0, at));
  std::string count = rest.substr(at + 1);
  std::size_t colon = count.find(':');
  if (colon != std::string::npos) {
    // Read before the resize below, which cuts the command off so that number() sees the count
    // alone.
    fault.command = byteOf(count.substr(colon + 1));
    count.resize(colon);
  }
  fault.nth = static_cast<int>(number(count));
  if (fault.nth < 1) usage("a fault's count starts at 1: " + text);
  return fault;
}

// Two digits make a byte, so "1aff" gives 0x1a and 0xff. A pair with a bad digit, such as "g1",
// becomes "0xg1", of which number() can use only the "0", so it is refused. Empty text gives no
// bytes; a caller that needs a fixed length checks it.
std::vector<std::uint8_t> hexBytes(const std::string& text) {
  if (text.size() % 2 != 0) usage("hex text of whole bytes expected: " + text);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) bytes.push_back(byteOf("0x" + text.substr(i, 2)));
  return bytes;
}

// Zero is accepted and means no delay value beyond 0 ms; only negative numbers are refused.
std::chrono::milliseconds millis(const std::string& text) {
  long value = number(text);
  if (value < 0) usage("a delay is not negative: " + text);
  return std::chrono::milliseconds(value);
}

using Setter = std::function<void(sim::KeyboardOptions&, const std::string&)>;

// Options that take a value, by name (without the leading "--").
const std::map<std::string, Setter>& valueOptions() {
  // Built on the first call and kept for the life of the program. The setters write to the options
  // they are handed, so one table serves both the first keyboard and the --second- one.
  static const std::map<std::string, Setter> options = {
      {"revision",
       [](sim::KeyboardOptions& k, const std::string& v) {
         // Each --revision replaces the choice of an earlier one: a number clears the factory flag
         // again. With "factory" the revision field is left as it was and the check for a known
         // build is skipped.
         k.factory = v == "factory";
         if (!k.factory) k.revision = static_cast<int>(number(v));
         if (!k.factory && !sim::programLength(k.revision)) usage("no build of revision " + v);
       }},
      {"port", [](sim::KeyboardOptions& k, const std::string& v) { setPort(v, k.bus, k.ports); }},
      {"serial", [](sim::KeyboardOptions& k, const std::string& v) { k.serial = static_cast<std::uint64_t>(number(v)); }},
      {"switch-delay", [](sim::KeyboardOptions& k, const std::string& v) { k.delays.toBootloader = millis(v); }},
      {"leave-delay", [](sim::KeyboardOptions& k, const std::string& v) { k.delays.toApplication = millis(v); }},
      {"replug-delay", [](sim::KeyboardOptions& k, const std::string& v) { k.delays.replug = millis(v); }},
      {"reply-delay", [](sim::KeyboardOptions& k, const std::string& v) { k.delays.reply = millis(v); }},
      {"hidraw-delay", [](sim::KeyboardOptions& k, const std::string& v) { k.delays.hidraw = millis(v); }},
      {"hidraw-access-delay",
       [](sim::KeyboardOptions& k, const std::string& v) { k.delays.hidrawAccess = millis(v); }},
      {"fault", [](sim::KeyboardOptions& k, const std::string& v) { k.faults.push_back(parseFault(v)); }},
      {"identity-reply",
       [](sim::KeyboardOptions& k, const std::string& v) {
         k.application.identityReply = sim::parseName<sim::IdentityReply>(v);
       }},
      {"report-revision",
       [](sim::KeyboardOptions& k, const std::string& v) { k.application.reportedRevision = byteOf(v); }},
      {"product-string", [](sim::KeyboardOptions& k, const std::string& v) { k.application.productString = v; }},
      {"raw-hid-interfaces",
       [](sim::KeyboardOptions& k, const std::string& v) { k.application.rawHidInterfaces = byteOf(v); }},
      {"via-protocol",
       [](sim::KeyboardOptions& k, const std::string& v) {
         k.application.viaProtocol = static_cast<std::uint16_t>(number(v));
       }},
      {"via-layers", [](sim::KeyboardOptions& k, const std::string& v) { k.application.viaLayers = byteOf(v); }},
      {"press-boot-key-after", [](sim::KeyboardOptions& k, const std::string& v) { k.pressBootKeyAfter = millis(v); }},
      {"bootloader-pid",
       [](sim::KeyboardOptions& k, const std::string& v) {
         k.bootloader.productId = static_cast<std::uint16_t>(number(v));
       }},
      {"bootloader-manufacturer", [](sim::KeyboardOptions& k, const std::string& v) { k.bootloader.manufacturer = v; }},
      {"bootloader-product", [](sim::KeyboardOptions& k, const std::string& v) { k.bootloader.product = v; }},
      {"max-packet", [](sim::KeyboardOptions& k, const std::string& v) { k.bootloader.maxPacketSize0 = byteOf(v); }},
      {"endpoint-packet",
       [](sim::KeyboardOptions& k, const std::string& v) {
         k.bootloader.endpointPacketSize = static_cast<std::uint16_t>(number(v));
       }},
      {"identify",
       [](sim::KeyboardOptions& k, const std::string& v) {
         k.bootloader.identify = hexBytes(v);
         if (k.bootloader.identify.size() != 14) usage("--identify takes 14 bytes (28 hex digits)");
       }},
  };
  return options;
}

// Options that take no value, so create() does not step past a further argument for them. It looks
// here before valueOptions(), so a name put in both tables would act as a flag.
const std::map<std::string, std::function<void(sim::KeyboardOptions&)>>& flagOptions() {
  static const std::map<std::string, std::function<void(sim::KeyboardOptions&)>> flags = {
      {"bootloader", [](sim::KeyboardOptions& k) { k.startInBootloader = true; }},
      {"unplugged", [](sim::KeyboardOptions& k) { k.plugged = false; }},
      {"open-fails", [](sim::KeyboardOptions& k) { k.bootloader.openFails = true; }},
      {"claim-busy", [](sim::KeyboardOptions& k) { k.bootloader.claimBusy = true; }},
      {"config-unreadable", [](sim::KeyboardOptions& k) { k.bootloader.configUnreadable = true; }},
      {"hid-open-refused", [](sim::KeyboardOptions& k) { k.application.hidOpenRefused = true; }},
  };
  return flags;
}

sim::OtherDevice parseOther(const std::string& text) {
  std::size_t colon = text.find(':'), at = text.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) usage("--other VENDOR:PRODUCT@PORT");
  sim::OtherDevice other;
  other.vendorId = static_cast<std::uint16_t>(number(text.substr(0, colon)));
  other.productId = static_cast<std::uint16_t>(number(text.substr(colon + 1, at - colon - 1)));
  setPort(text.substr(at + 1), other.bus, other.ports);
  return other;
}

// Reads all the options before it touches the folder, so a usage error found here leaves an
// existing bus folder as it was. When an option is repeated, its setter simply runs again; --fault
// and --other add to a list instead.
int create(const std::string& dir, const std::vector<std::string>& args) {
  sim::KeyboardOptions first;
  // Stays empty until the first --second- option, so a bus has one keyboard unless such an option
  // is given.
  std::optional<sim::KeyboardOptions> second;
  sim::KeyboardOptions secondDefaults;
  // Starting values for a second keyboard, which --second-port and --second-serial can replace.
  secondDefaults.ports = {2};
  secondDefaults.serial = 2;
  std::vector<sim::OtherDevice> others;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name.rfind("--", 0) != 0) usage("unexpected argument " + name);
    name = name.substr(2);
    // Handled ahead of the tables because it describes the bus and not a keyboard. For the same
    // reason "--second-other" is an unknown option.
    if (name == "other") {
      if (i + 1 >= args.size()) usage("--other needs a value");
      others.push_back(parseOther(args[++i]));
      continue;
    }
    sim::KeyboardOptions* target = &first;
    // "--second-serial 7" sets up the second keyboard on first use, drops the seven letters of
    // "second-" and then looks up "serial" like any other option, with the second keyboard as
    // target. Later --second- options add to the same keyboard.
    if (name.rfind("second-", 0) == 0) {
      if (!second) second = secondDefaults;
      target = &*second;
      name = name.substr(7);
    }
    if (auto flag = flagOptions().find(name); flag != flagOptions().end()) {
      flag->second(*target);
    } else if (auto option = valueOptions().find(name); option != valueOptions().end()) {
      if (i + 1 >= args.size()) usage("--" + name + " needs a value");
      option->second(*target, args[++i]);
    } else {
      usage("unknown option " + args[i]);
    }
  }
  std::vector<sim::KeyboardOptions> keyboards{first};
  if (second) keyboards.push_back(*second);
  sim::Bus::create(dir, keyboards, others);
  return 0;
}

// The JSON keeps the order in which the keys are set here. The revision is null without firmware,
// the text "factory" for a factory build, and a number otherwise, so a reader has to expect all
// three.
ordered_json describe(const sim::Bus& bus, std::size_t index) {
  sim::KeyboardStatus status = bus.status(index);
  ordered_json k;
  k["mode"] = velto::sim::detail::modeName(status.mode);
  if (!status.firmware) {
    k["revision"] = nullptr;
  } else if (status.firmware->factory) {
    k["revision"] = "factory";
  } else {
    k["revision"] = status.firmware->revision;
  }
  k["port"] = status.port;
  k["session"] = status.session;
  sim::Bytes flash = bus.flash(index);
  sim::Bytes keymap = bus.keymap(index);
  // Flash and keymap are shown as digests, enough to tell whether they changed; read-flash gives
  // the flash bytes themselves.
  k["flash"] = sim::hexDigest(flash.data(), flash.size());
  k["keymap"] = sim::hexDigest(keymap.data(), keymap.size());
  // Made an array from the start, so that no held keys shows as [] and not as null. Each held key
  // is a [row, column] pair.
  ordered_json held = ordered_json::array();
  for (const auto& [row, column] : bus.held(index)) held.push_back({row, column});
  k["held"] = held;
  ordered_json counters;
  for (const std::string& name : sim::requestNames()) counters[name] = status.counters.count(name);
  k["counters"] = counters;
  return k;
}

// The first keyboard's fields stand at the top level, next to the resource counters of the whole
// bus, and "keyboards" lists every keyboard, the first one again included. The output is a single
// line.
int show(const std::string& dir) {
  sim::Bus bus(dir);
  ordered_json out = describe(bus, 0);
  sim::ResourceCounters r = bus.resources();
  out["resources"] = {{"referencesTaken", r.referencesTaken},   {"referencesReturned", r.referencesReturned},
                      {"referencesHeld", r.referencesHeld()},   {"usbOpened", r.usbOpened},
                      {"usbClosed", r.usbClosed},               {"interfacesClaimed", r.interfacesClaimed},
                      {"interfacesReleased", r.interfacesReleased}, {"hidOpened", r.hidOpened},
                      {"hidClosed", r.hidClosed},               {"handlesOpen", r.handlesOpen()},
                      {"contextsCreated", r.contextsCreated},   {"contextsEnded", r.contextsEnded}};
  ordered_json all = ordered_json::array();
  for (std::size_t i = 0; i < bus.keyboardCount(); ++i) all.push_back(describe(bus, i));
  out["keyboards"] = all;
  std::cout << out.dump() << "\n";
  return 0;
}

// Parses the trailing "[--keyboard N]" and returns the positional arguments.
std::vector<std::string> positional(const std::vector<std::string>& args, std::size_t& keyboard,
                                    std::optional<sim::Fault>* fault, std::string& catalog) {
  // Options may stand before, between or after the positional arguments, whose order is kept. A
  // repeated option overwrites the earlier value, and one that is not given leaves the caller's
  // default alone.
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option that comes last, without its value, fails this test and ends in the branch for
    // unknown options below, so it is never taken for a positional argument.
    if (args[i] == "--keyboard" && i + 1 < args.size()) {
      // A negative number turns into a very large index here, which run() then refuses against the
      // keyboard count.
      keyboard = static_cast<std::size_t>(number(args[++i]));
    } else if (args[i] == "--catalog" && i + 1 < args.size()) {
      catalog = args[++i];
    } else if (fault && args[i] == "--fault" && i + 1 < args.size()) {
      *fault = parseFault(args[++i]);
    } else if (args[i].rfind("--", 0) == 0) {
      usage("unknown option " + args[i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

// press, release, tap and turn: the control by its catalog id.
int control(sim::Bus& bus, std::size_t keyboard, const std::string& command, const std::vector<std::string>& rest,
            const std::vector<sim::ControlPlace>& places) {
  // run() has already checked the argument counts: one for press, release and tap, two for turn,
  // so rest[0] and, for turn, rest[1] exist.
  std::string id = rest[0];
  if (command == "turn") {
    if (rest[1] != "left" && rest[1] != "right") usage("turn takes left or right: " + rest[1]);
    // Joins the two words into a catalog id: "turn DIR knob left" looks up "knob_left", the same
    // control that "tap DIR knob_left" names.
    id += "_" + rest[1];
  }
  const sim::ControlPlace& place = sim::findControl(places, id);
  bool running = true;
  if (place.encoder) {
    // An encoder step is over at once and cannot be held, so press and release have no meaning for
    // it.
    if (command != "tap" && command != "turn") usage(id + " is an encoder step: tap or turn it");
    running = bus.turn(place.index, place.clockwise, keyboard);
  } else {
    if (command == "turn") usage(id + " is a key: press, release or tap it");
    // tap passes through both lines, press only through the first and release only through the
    // second. If the press reports that the keyboard is not running, the release is not tried.
    if (command != "release") running = bus.press(place.row, place.column, keyboard);
    if (running && command != "press") running = bus.release(place.row, place.column, keyboard);
  }
  if (running) return 0;
  std::cerr << "velto-sim: the keyboard is not on the bus running its firmware\n";
  return 1;
}

// Expects the arguments without the program name. Each command below also tests its number of
// positional arguments, so a known command with too few or too many falls through to the usage
// error at the end.
int run(const std::vector<std::string>& argv) {
  if (argv.size() < 2) usage("a command and a folder are needed");
  const std::string& command = argv[0];
  const std::string& dir = argv[1];
  std::vector<std::string> args(argv.begin() + 2, argv.end());
  // Comes before the bus is opened, since the folder need not exist yet, and before positional(),
  // which would refuse the create options.
  if (command == "create") return create(dir, args);
  std::size_t keyboard = 0;
  std::optional<sim::Fault> fault;
  // The catalog path set at build time, used unless --catalog names another file.
  std::string catalog = VELTO_CATALOG;
  std::vector<std::string> rest = positional(args, keyboard, &fault, catalog);
  sim::Bus bus(dir);
  // Checked once here, so the commands below can use the index as it is.
  if (keyboard >= bus.keyboardCount()) usage("no keyboard " + std::to_string(keyboard));
  if (command == "show" && rest.empty()) return show(dir);
  if (command == "plug" && rest.empty()) {
    bus.plug(keyboard);
    return 0;
  }
  if (command == "unplug" && rest.empty()) {
    bus.unplug(keyboard);
    return 0;
  }
  if (command == "press-boot-key" && rest.empty()) {
    if (bus.pressBootKey(keyboard)) return 0;
    std::cerr << "velto-sim: no bootloader key on a Fn layer, or the keyboard is not running\n";
    return 1;
  }
  // Without --fault there is nothing to arm, and the command ends in the usage error.
  if (command == "arm" && rest.empty() && fault) {
    bus.arm(*fault, keyboard);
    return 0;
  }
  if (command == "read-flash" && rest.size() == 1) {
    sim::Bytes flash = bus.flash(keyboard);
    velto::sim::detail::writeWhole(rest[0], flash);
    return 0;
  }
  if (command == "write-flash" && rest.size() == 1) {
    bus.setFlash(velto::sim::detail::readWhole(rest[0]), keyboard);
    return 0;
  }
  const bool keyCommand = command == "press" || command == "release" || command == "tap";
  // The catalog is read only for these commands, so the others work without a catalog file.
  if ((keyCommand && rest.size() == 1) || (command == "turn" && rest.size() == 2)) {
    return control(bus, keyboard, command, rest, sim::readControlPlaces(catalog));
  }
  usage("unknown command or arguments: " + command);
}

}  // namespace

// Returns 0 on success, 2 for an invalid argument and 1 for other failures, so scripts can tell a
// mistyped command from one that could not be carried out. The invalid_argument handler has to
// come first, as the general one would catch that type too.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::invalid_argument& error) {
    std::cerr << "velto-sim: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "velto-sim: " << error.what() << "\n";
    return 1;
  }
}

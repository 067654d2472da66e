/*
 * Keeps a simulated USB bus in a folder, so that several processes can work on the same bus. The
 * state is converted to and from JSON by the to_json/from_json pairs, which the JSON library finds
 * by overload, while counters sit in a binary file of 64-bit slots. A Folder object takes the lock
 * when constructed; load, save, add and counter are then called while it lives, and its destructor
 * lets go. Slot 0 ties both files together: save raises it, and load compares it with the
 * generation it last parsed to decide whether the cached state still holds.
 */
#include "sim/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace velto::sim {

using nlohmann::json;

namespace {

// Declared without a body, so using nameOf or valueOf on an enum that has no table fails at
// compile time.
template <typename Enum>
struct Names;

// The strings in these tables are the stored format: renaming one makes valueOf reject state files
// written earlier, whereas renaming an enumerator changes nothing on disk.
template <>
struct Names<Mode> {
  static constexpr std::pair<Mode, const char*> table[] = {
      {Mode::absent, "absent"}, {Mode::application, "application"}, {Mode::bootloader, "bootloader"}};
};
template <>
struct Names<FaultKind> {
  static constexpr std::pair<FaultKind, const char*> table[] = {
      {FaultKind::fail, "fail"},
      {FaultKind::noReply, "no-reply"},
      {FaultKind::corrupt, "corrupt"},
      {FaultKind::wrongLength, "wrong-length"},
      {FaultKind::wrongEcho, "wrong-echo"},
      {FaultKind::wrongStatus, "wrong-status"},
      {FaultKind::cutCable, "cut-cable"},
      {FaultKind::cutCableAfter, "cut-cable-after"}};
};
template <>
struct Names<Channel> {
  static constexpr std::pair<Channel, const char*> table[] = {{Channel::bootloader, "bootloader"},
                                                               {Channel::hid, "hid"}};
};
// Text and enumerator differ here: short31 is stored as "short" and long64 as "long".
template <>
struct Names<IdentityReply> {
  static constexpr std::pair<IdentityReply, const char*> table[] = {
      {IdentityReply::normal, "normal"},   {IdentityReply::none, "none"},
      {IdentityReply::short31, "short"},   {IdentityReply::long64, "long"},
      {IdentityReply::wrongMarker, "wrong-marker"}, {IdentityReply::noOffice, "no-office"}};
};

template <typename Enum>
std::string nameOf(Enum value) {
  for (const auto& [entry, name] : Names<Enum>::table) {
    if (entry == value) return name;
  }
  // Reached by a value missing from the table, for instance an enumerator added without its name
  // or an integer cast to the enum.
  throw std::logic_error("unnamed enum value");
}

// Linear search with an exact, case-sensitive match: "no-reply" gives FaultKind::noReply, while
// "No-Reply" throws.
template <typename Enum>
Enum valueOf(const std::string& text) {
  for (const auto& [entry, name] : Names<Enum>::table) {
    if (text == name) return entry;
  }
  throw std::invalid_argument("unknown name: " + text);
}

// Leaves out as it was when the key is missing, so the defaults of a freshly built struct survive
// a file that lacks the field. A key that is present with an unsuitable type still throws.
template <typename T>
void getIf(const json& j, const char* key, T& out) {
  if (j.contains(key)) j.at(key).get_to(out);
}

// Unlike getIf, a missing key gives zero rather than keeping the value already in the struct.
std::chrono::milliseconds millis(const json& j, const char* key) {
  return std::chrono::milliseconds(j.value(key, std::int64_t{0}));
}

}  // namespace

template <typename Enum>
Enum parseName(const std::string& text) {
  return valueOf<Enum>(text);
}
// The template bodies are in this source file, so other files can link only against the
// instantiations listed here. A new enum needs a Names table plus one line for parseName and one
// for printName.
template Mode parseName<Mode>(const std::string&);
template FaultKind parseName<FaultKind>(const std::string&);
template Channel parseName<Channel>(const std::string&);
template IdentityReply parseName<IdentityReply>(const std::string&);
template <typename Enum>
std::string printName(Enum value) {
  return nameOf(value);
}
template std::string printName<Mode>(Mode);
template std::string printName<FaultKind>(FaultKind);
template std::string printName<Channel>(Channel);
template std::string printName<IdentityReply>(IdentityReply);

void to_json(json& j, const Delays& d) {
  j = {{"toBootloader", d.toBootloader.count()},
       {"toApplication", d.toApplication.count()},
       {"replug", d.replug.count()},
       {"reply", d.reply.count()},
       {"hidraw", d.hidraw.count()},
       {"hidrawAccess", d.hidrawAccess.count()}};
}
void from_json(const json& j, Delays& d) {
  d.toBootloader = millis(j, "toBootloader");
  d.toApplication = millis(j, "toApplication");
  d.replug = millis(j, "replug");
  d.reply = millis(j, "reply");
  d.hidraw = millis(j, "hidraw");
  d.hidrawAccess = millis(j, "hidrawAccess");
}

// The command is written only when set; its absence from the JSON is how an unset optional is
// recorded.
void to_json(json& j, const Fault& f) {
  j = {{"kind", nameOf(f.kind)}, {"channel", nameOf(f.channel)}, {"nth", f.nth}};
  if (f.command) j["command"] = *f.command;
}
// Only "kind" is required. A fault given as just {"kind": "fail"} becomes one on the bootloader
// channel with nth 1 and leaves command untouched.
void from_json(const json& j, Fault& f) {
  f.kind = valueOf<FaultKind>(j.at("kind").get<std::string>());
  f.channel = valueOf<Channel>(j.value("channel", std::string("bootloader")));
  f.nth = j.value("nth", 1);
  if (j.contains("command")) f.command = j.at("command").get<std::uint8_t>();
}

// The WITH_DEFAULT form fills fields missing from the JSON with those of a default-constructed
// object. A field added to the struct has to be added to this list too, or it is lost on the next
// save and load.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
    BootloaderLook, productId, numConfigurations, maxPacketSize0, configurationValue, interfaceClass,
    interfaceSubClass, endpointPacketSize, outEndpoint, inEndpoint, manufacturer, product, identify,
    configUnreadable, openFails, claimBusy)

void to_json(json& j, const ApplicationLook& a) {
  j = {{"identityReply", nameOf(a.identityReply)},
       {"viaProtocol", a.viaProtocol},
       {"viaFirmwareVersion", a.viaFirmwareVersion},
       {"viaLayers", a.viaLayers},
       {"rawHidInterfaces", a.rawHidInterfaces},
       {"hidOpenRefused", a.hidOpenRefused}};
  if (a.reportedRevision) j["reportedRevision"] = *a.reportedRevision;
  if (a.productString) j["productString"] = *a.productString;
}
// A missing identityReply reads as normal; the other missing fields keep what the struct already
// holds.
void from_json(const json& j, ApplicationLook& a) {
  a.identityReply = valueOf<IdentityReply>(j.value("identityReply", std::string("normal")));
  getIf(j, "viaProtocol", a.viaProtocol);
  getIf(j, "viaFirmwareVersion", a.viaFirmwareVersion);
  getIf(j, "viaLayers", a.viaLayers);
  getIf(j, "rawHidInterfaces", a.rawHidInterfaces);
  getIf(j, "hidOpenRefused", a.hidOpenRefused);
  if (j.contains("reportedRevision")) a.reportedRevision = j.at("reportedRevision").get<int>();
  if (j.contains("productString")) a.productString = j.at("productString").get<std::string>();
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ScriptedReply, own, replies)

void to_json(json& j, const KeyboardOptions& k) {
  j = {{"revision", k.revision},   {"factory", k.factory},
       {"serial", k.serial},       {"bus", k.bus},
       {"ports", k.ports},         {"plugged", k.plugged},
       {"startInBootloader", k.startInBootloader},
       {"delays", k.delays},       {"bootloader", k.bootloader},
       {"application", k.application}, {"faults", k.faults}};
  if (k.pressBootKeyAfter) j["pressBootKeyAfter"] = k.pressBootKeyAfter->count();
  if (k.replyScript) j["replyScript"] = *k.replyScript;
}
// Each field is optional, so an empty object leaves k unchanged. The key names must match those in
// to_json exactly: a mismatch raises no error here, the field just keeps its default.
void from_json(const json& j, KeyboardOptions& k) {
  getIf(j, "revision", k.revision);
  getIf(j, "factory", k.factory);
  getIf(j, "serial", k.serial);
  getIf(j, "bus", k.bus);
  getIf(j, "ports", k.ports);
  getIf(j, "plugged", k.plugged);
  getIf(j, "startInBootloader", k.startInBootloader);
  getIf(j, "delays", k.delays);
  getIf(j, "bootloader", k.bootloader);
  getIf(j, "application", k.application);
  getIf(j, "faults", k.faults);
  if (j.contains("pressBootKeyAfter")) {
    // Stored as a count of milliseconds, the unit Delays uses too, whereas the times in
    // KeyboardState are nanoseconds.
    k.pressBootKeyAfter = std::chrono::milliseconds(j.at("pressBootKeyAfter").get<std::int64_t>());
  }
  if (j.contains("replyScript")) k.replyScript = j.at("replyScript").get<std::vector<ScriptedReply>>();
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
    OtherDevice, vendorId, productId, bus, ports)

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(
    ResourceCounters, referencesTaken, referencesReturned, usbOpened, usbClosed, interfacesClaimed,
    interfacesReleased, hidOpened, hidClosed, contextsCreated, contextsEnded)

namespace detail {

// The fault's own keys and the progress keys share one flat object, so from_json can hand the same
// object to the Fault reader and then pick out "seen" and "fired". A Fault field with either name
// would clash.
void to_json(json& j, const ArmedFault& a) {
  j = a.fault;
  j["seen"] = a.seen;
  j["fired"] = a.fired;
}
void from_json(const json& j, ArmedFault& a) {
  j.get_to(a.fault);
  a.seen = j.value("seen", 0);
  a.fired = j.value("fired", false);
}

void to_json(json& j, const HeldKey& h) {
  j = {{"row", h.row}, {"column", h.column}};
  // The usage becomes a two-element array, page first, which from_json reads back by position.
  if (h.usage) j["usage"] = {static_cast<int>(h.usage->page), h.usage->usage};
}
void from_json(const json& j, HeldKey& h) {
  h.row = j.at("row").get<int>();
  h.column = j.at("column").get<int>();
  // Clears a usage left in a reused object, since a missing key means that the press sent nothing.
  h.usage.reset();
  if (j.contains("usage")) {
    h.usage = keys::HidUsage{static_cast<keys::HidPage>(j.at("usage").at(0).get<int>()),
                             j.at("usage").at(1).get<std::uint16_t>()};
  }
}

// Options and live state are stored side by side: "plugged" and "faults" occur inside "options" as
// given, and again at this level with their current values.
void to_json(json& j, const KeyboardState& k) {
  j = {{"options", k.options},
       {"held", k.held},
       {"plugged", k.plugged},
       {"mode", nameOf(k.mode)},
       {"presentFrom", k.presentFrom.count()},
       {"session", k.session},
       {"running", k.running ? json{{"revision", k.running->revision}, {"factory", k.running->factory}} : json()},
       {"bootKeyPending", k.bootKeyPending},
       {"bootKeyAt", k.bootKeyAt.count()},
       {"faults", k.faults},
       {"scriptStart", k.scriptStart}};
}
// The fields read with at() are required and throw when missing; those read with value() or getIf
// may be absent.
void from_json(const json& j, KeyboardState& k) {
  j.at("options").get_to(k.options);
  k.plugged = j.at("plugged").get<bool>();
  k.mode = valueOf<Mode>(j.at("mode").get<std::string>());
  k.presentFrom = Nanos(j.at("presentFrom").get<std::int64_t>());
  k.session = j.at("session").get<std::uint64_t>();
  k.running.reset();
  // to_json writes null when no program is running, so the key can be present without holding an
  // object. Anything but an object leaves running empty.
  if (j.contains("running") && j.at("running").is_object()) {
    k.running = Firmware{j.at("running").at("revision").get<int>(), j.at("running").at("factory").get<bool>()};
  }
  k.bootKeyPending = j.value("bootKeyPending", false);
  k.bootKeyAt = Nanos(j.value("bootKeyAt", std::int64_t{0}));
  getIf(j, "faults", k.faults);
  k.scriptStart = j.value("scriptStart", std::uint64_t{0});
  // getIf does not touch its target when the key is missing, so clearing first makes a missing
  // "held" mean that no keys are down.
  k.held.clear();
  getIf(j, "held", k.held);
}

// Files are named by the keyboard's index: keyboard 0 has "keyboard-0.flash". The index must
// therefore stay the same for as long as the folder is used.
std::filesystem::path flashPath(const std::filesystem::path& dir, std::size_t keyboard) {
  return dir / ("keyboard-" + std::to_string(keyboard) + ".flash");
}
std::filesystem::path keymapPath(const std::filesystem::path& dir, std::size_t keyboard) {
  return dir / ("keyboard-" + std::to_string(keyboard) + ".keymap");
}
std::filesystem::path encodersPath(const std::filesystem::path& dir, std::size_t keyboard) {
  return dir / ("keyboard-" + std::to_string(keyboard) + ".encoders");
}

// Opening at the end lets tellg give the size, so the buffer is allocated once before seeking back
// to read. A read that comes up short throws instead of returning part of the file.
Bytes readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

namespace {

// Owns one descriptor for a scope, so the throwing paths in readAt, writeAt and writeWhole still
// close it. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  // The 0600 permissions matter only when flags contain O_CREAT. If opening fails the constructor
  // throws, so the destructor never sees a negative descriptor.
  Fd(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because pwrite may accept fewer bytes than asked. With 10 bytes at offset 100 and a first
// write of 4, the next round writes 6 bytes at 104. The descriptor's own file position is neither
// used nor moved.
void writeAll(int fd, const std::uint8_t* data, std::size_t length, std::size_t offset, const std::string& what) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 with bytes still to write counts as failure; otherwise the loop could spin
    // without progress.
    if (n <= 0) throw std::runtime_error("cannot write " + what);
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Returns exactly length bytes or throws.
Bytes readAt(const std::filesystem::path& path, std::size_t offset, std::size_t length) {
  Fd fd(path, O_RDONLY);
  Bytes bytes(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // pread gives 0 at the end of the file, so a range reaching past the end is an error rather
    // than a shorter result.
    if (n <= 0) throw std::runtime_error("cannot read " + path.string());
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Changes bytes in place. Without O_CREAT or O_TRUNC the file must already exist, and everything
// outside the range stays as it is. A failure midway can leave part of the new bytes written,
// unlike writeWhole.
void writeAt(const std::filesystem::path& path, std::size_t offset, const Bytes& bytes) {
  Fd fd(path, O_WRONLY);
  writeAll(fd.get(), bytes.data(), bytes.size(), offset, path.string());
}

// The temporary file sits beside the target, so the rename stays within one file system and
// replaces the target in one step. Its name is fixed, so two writers of the same path must not
// overlap; save meets this by running under the folder lock.
void writeWhole(const std::filesystem::path& path, const Bytes& bytes) {
  auto temporary = path;
  temporary += ".tmp";
  {
    // The inner block closes the file before the rename. O_TRUNC discards what an interrupted
    // earlier write may have left behind.
    Fd fd(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(fd.get(), bytes.data(), bytes.size(), 0, temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

namespace {

// A report is a plain array without key names, which keeps a long list short. Its order is a
// contract with reportOf: sequence, keyboard, session, page, usage, down, time in nanoseconds, at
// indexes 0 to 6.
json reportJson(const KeyReport& r) {
  return {r.sequence, r.keyboard, r.session, static_cast<int>(r.usage.page), r.usage.usage, r.down, r.at.count()};
}
KeyReport reportOf(const json& j) {
  KeyReport r;
  r.sequence = j.at(0).get<std::uint64_t>();
  r.keyboard = j.at(1).get<std::size_t>();
  r.session = j.at(2).get<std::uint64_t>();
  r.usage = keys::HidUsage{static_cast<keys::HidPage>(j.at(3).get<int>()), j.at(4).get<std::uint16_t>()};
  r.down = j.at(5).get<bool>();
  r.at = Nanos(j.at(6).get<std::int64_t>());
  return r;
}

// Needs "nextSession" and "keyboards"; the rest falls back to empty or zero. Malformed text throws
// the JSON library's own exception.
State parseState(const Bytes& text) {
  json j = json::parse(text.begin(), text.end());
  State state;
  state.nextSession = j.at("nextSession").get<std::uint64_t>();
  j.at("keyboards").get_to(state.keyboards);
  getIf(j, "others", state.others);
  state.lastReport = j.value("lastReport", std::uint64_t{0});
  if (j.contains("reports")) {
    for (const json& r : j.at("reports")) state.reports.push_back(reportOf(r));
  }
  return state;
}

Bytes printState(const State& state) {
  json reports = json::array();
  for (const KeyReport& r : state.reports) reports.push_back(reportJson(r));
  json j = {{"nextSession", state.nextSession}, {"keyboards", state.keyboards}, {"others", state.others},
            {"lastReport", state.lastReport},   {"reports", reports}};
  std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

// The position in this array fixes the slot in counters.bin, so reordering or inserting entries
// would attach existing counts to other fields. Append new ones at the end.
constexpr std::uint64_t ResourceCounters::*kResourceFields[] = {
    &ResourceCounters::referencesTaken, &ResourceCounters::referencesReturned, &ResourceCounters::usbOpened,
    &ResourceCounters::usbClosed,       &ResourceCounters::interfacesClaimed,  &ResourceCounters::interfacesReleased,
    &ResourceCounters::hidOpened,       &ResourceCounters::hidClosed,          &ResourceCounters::contextsCreated,
    &ResourceCounters::contextsEnded,
};

}  // namespace

// The 1 skips the generation in slot 0: referencesTaken is slot 1 and contextsEnded, at index 9,
// is slot 10. Slots 11 to 15 remain free below kResourceSlots.
std::size_t resourceSlot(std::uint64_t ResourceCounters::*counter) {
  for (std::size_t i = 0; i < std::size(kResourceFields); ++i) {
    if (kResourceFields[i] == counter) return 1 + i;
  }
  throw std::logic_error("unknown resource counter");
}

// Keyboard blocks follow the resource slots. The name at index 3 for keyboard 1 gives 16 + 1 * 32
// + 3 = 51, which is byte 408 of the file. requestNames must hold at most kKeyboardSlots names, or
// the last ones would land in the next keyboard's block.
std::size_t keyboardSlot(std::size_t keyboard, const std::string& name) {
  const std::vector<std::string>& names = requestNames();
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw std::logic_error("unknown counter " + name);
  return kResourceSlots + keyboard * kKeyboardSlots + static_cast<std::size_t>(it - names.begin());
}

// Per process and folder: the open lock and counter files and the state last
// parsed. A forked child opens its own files, since a flock belongs to the
// open file, which the parent's descriptors share.
struct Folder::Handle {
  std::filesystem::path dir;
  std::mutex mutex;
  // The process that opened the descriptors; a different pid in reopen means that this is a forked
  // child.
  pid_t owner = 0;
  int lockFd = -1;
  int countersFd = -1;
  // The slot 0 value that cached belongs to. While empty it equals no counter value, so the next
  // load parses the file.
  std::optional<std::uint64_t> generation;
  State cached;

  void reopen() {
    // Called with the handle's mutex held. In the usual case the files are already open in this
    // process and nothing is done.
    if (owner == ::getpid() && lockFd >= 0) return;
    if (lockFd >= 0 && owner == ::getpid()) ::close(lockFd);
    if (countersFd >= 0 && owner == ::getpid()) ::close(countersFd);
    owner = ::getpid();
    // Makes a child parse the state itself on its first load instead of relying on the copy
    // inherited from its parent.
    generation.reset();
    lockFd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw std::runtime_error(dir.string() + " is not a simulated bus folder");
    countersFd = ::open((dir / "counters.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (countersFd < 0) {
      ::close(lockFd);
      // Marks the handle as not open, so the next Folder on this directory tries again instead of
      // returning early.
      lockFd = -1;
      throw std::runtime_error("cannot open the counters of " + dir.string());
    }
  }
};

namespace {

// Guards only the map of handles and is released before a handle's own mutex is taken, so waiting
// for one folder does not block access to another.
std::mutex handlesMutex;

// Handles are never removed and each is allocated separately, so the returned pointer stays valid
// as the map grows. The path is made absolute and normalised in text, so "x/../bus" and "bus"
// share a handle; symbolic links are not resolved.
Folder::Handle* handleFor(const std::filesystem::path& dir) {
  static std::map<std::string, std::unique_ptr<Folder::Handle>> handles;
  std::string key = std::filesystem::absolute(dir).lexically_normal().string();
  std::lock_guard lock(handlesMutex);
  auto& handle = handles[key];
  if (!handle) {
    handle = std::make_unique<Folder::Handle>();
    handle->dir = key;
  }
  return handle.get();
}

}  // namespace

// The mutex comes first because threads of one process share the lock descriptor, and flock
// succeeds at once on an open file that already holds the lock. It is not recursive, so a thread
// must not construct a second Folder for the same directory while its first is alive.
Folder::Folder(const std::filesystem::path& dir) : handle_(handleFor(dir)) {
  // Checked before locking, so this throw has nothing to undo.
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error(dir.string() + " is not a simulated bus folder");
  handle_->mutex.lock();
  try {
    handle_->reopen();
    while (::flock(handle_->lockFd, LOCK_EX) != 0) {
      // A signal can interrupt the wait for another process; only other errors give up.
      if (errno != EINTR) throw std::runtime_error("cannot lock " + dir.string());
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mutex has to be
    // released here.
    handle_->mutex.unlock();
    throw;
  }
}

// The reverse of the constructor's order. If the mutex went first, another thread could pass its
// flock on the shared open file, and the unlock here would then take that lock away.
Folder::~Folder() {
  ::flock(handle_->lockFd, LOCK_UN);
  handle_->mutex.unlock();
}

// Slots hold the machine's native byte order, as add writes the raw integer.
std::uint64_t Folder::counter(std::size_t slot) {
  std::uint64_t value = 0;
  ssize_t n = ::pread(handle_->countersFd, &value, sizeof value, static_cast<off_t>(slot * sizeof value));
  return n == sizeof value ? value : 0;  // past the end: never counted
}

// Reads, adds one and writes back in separate steps, so it counts correctly only because the
// folder lock keeps other processes out in between.
void Folder::add(std::size_t slot) {
  std::uint64_t value = counter(slot) + 1;
  writeAll(handle_->countersFd, reinterpret_cast<const std::uint8_t*>(&value), sizeof value, slot * sizeof value,
           "counters");
}

// Truncating first drops the slots of a bus that had more keyboards. Two keyboards need 16 + 2 *
// 32 = 80 slots, or 640 bytes of zeros. save comes last because it raises slot 0, here from 0 to
// 1.
void Folder::initialise(const State& state) {
  if (::ftruncate(handle_->countersFd, 0) != 0) throw std::runtime_error("cannot reset the counters");
  Bytes zeros((kResourceSlots + state.keyboards.size() * kKeyboardSlots) * sizeof(std::uint64_t), 0);
  writeAll(handle_->countersFd, zeros.data(), zeros.size(), 0, "counters");
  save(state);
}

// Returns a copy, so changes made by the caller take effect only once passed to save.
State Folder::load() {
  std::uint64_t generation = counter(0);
  if (handle_->generation == generation) return handle_->cached;
  Bytes text;
  try {
    text = readWhole(handle_->dir / "state.json");
  } catch (const std::runtime_error&) {
    // Replaces the read error with a message about the folder. Parsing happens outside the try
    // block, so a damaged state file is reported with its own error.
    throw std::runtime_error(handle_->dir.string() + " is not a simulated bus folder");
  }
  handle_->cached = parseState(text);
  // Set only after parsing has succeeded; if parseState throws, the old generation stays and the
  // next load tries again.
  handle_->generation = generation;
  return handle_->cached;
}

void Folder::save(const State& state) {
  // Bump first: a process killed between the two only costs others a reparse.
  add(0);
  writeWhole(handle_->dir / "state.json", printState(state));
  // Updated only after the file is in place. If writing throws, the remembered generation is
  // behind slot 0, so the next load goes back to the file.
  handle_->cached = state;
  handle_->generation = counter(0);
}

std::string modeName(Mode mode) { return nameOf(mode); }

}  // namespace detail
}  // namespace velto::sim

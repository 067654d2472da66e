/*
 * Simulates a bus of keyboards whose state lives in a folder, so Bus and Wire objects on the same
 * folder see each other's changes. Bus sets the scene and handles the keyboards; Wire carries a
 * host's requests and replies. Their calls open an Operation, which loads the state, applies a
 * boot key press that has come due, and saves on commit. Flash, keymaps and encoder maps are files
 * of their own, written at once and not at commit. A keyboard that reappears gets a new session
 * number, which makes handles to its earlier appearance stale.
 */
#include "sim/bus.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "sim/firmware.h"
#include "sim/state.h"
#include "sim/wire.h"

namespace velto::sim {

using detail::KeyboardState;
using detail::Nanos;
using detail::State;

namespace {

// Null means the system clock. The pointer is not owned, so a clock given to useClock must outlive
// its use here.
std::atomic<platform::Clock*> clockInUse{nullptr};

Nanos now() { return modelClock().uptime(); }

// Lets detail::bootloaderRequest work on a keyboard's flash file. Its writes reach the file at
// once, whether or not the Operation around it commits.
class FlashFile final : public detail::FlashMemory {
 public:
  explicit FlashFile(std::filesystem::path path) : path_(std::move(path)) {}
  Bytes read(std::size_t offset, std::size_t length) override { return detail::readAt(path_, offset, length); }
  void write(std::size_t offset, const Bytes& bytes) override { detail::writeAt(path_, offset, bytes); }

 private:
  std::filesystem::path path_;
};

// One locked read-modify-write of the folder. Due events (a pending boot key
// press) are applied first, so every operation sees the bus as of now.
class Operation {
 public:
  explicit Operation(const std::filesystem::path& dir) : dir_(dir), folder_(dir), state_(folder_.load()) {
    applyDueEvents();
  }
  ~Operation() = default;

  // Saves the state; an operation that throws before commit changes nothing.
  void commit() {
    // Skipping the save while nothing asked for mutable state keeps plain queries from rewriting
    // the folder.
    if (dirty_) folder_.save(state_);
  }

  // Handing out the mutable state counts as a change, even if the caller just reads. Use view() or
  // keyboardView() for reading.
  State& state() {
    dirty_ = true;
    return state_;
  }
  const State& view() const { return state_; }

  KeyboardState& keyboard(std::size_t index) {
    // The check comes before state(), so a bad index throws without marking the state as changed.
    if (index >= state_.keyboards.size()) throw std::out_of_range("no keyboard " + std::to_string(index));
    return state().keyboards[index];
  }
  const KeyboardState& keyboardView(std::size_t index) const {
    if (index >= state_.keyboards.size()) throw std::out_of_range("no keyboard " + std::to_string(index));
    return state_.keyboards[index];
  }

  bool present(std::size_t index) const {
    const KeyboardState& k = keyboardView(index);
    // A keyboard that is plugged in can still be absent: presentFrom lies in the future while it
    // restarts. At exactly presentFrom it is there.
    return k.plugged && k.presentFrom <= now_;
  }
  // Unlike the overload above, a bad index gives false here, not an exception. A keyboard that
  // left and came back has another session, so it does not count as present for a caller holding
  // the old number.
  bool present(std::size_t index, std::uint64_t session) const {
    return index < state_.keyboards.size() && present(index) && state_.keyboards[index].session == session;
  }

  Nanos time() const { return now_; }
  const std::filesystem::path& dir() const { return dir_; }

  Bytes flash(std::size_t index) const { return detail::readWhole(detail::flashPath(dir_, index)); }
  Bytes keymap(std::size_t index) const { return detail::readWhole(detail::keymapPath(dir_, index)); }
  Bytes encoders(std::size_t index) const { return detail::readWhole(detail::encodersPath(dir_, index)); }

  // The keyboard shows up anew: a new session, the mode chosen by what its
  // flash holds unless the bootloader is asked for.
  void appear(std::size_t index, Mode wanted, Nanos at) {
    KeyboardState& k = keyboard(index);
    // What runs is settled here, from the flash file as it is now. Flash written later changes
    // `running` at the next appearance, so the flash must be in place before this call.
    k.running = firmwareIn(flash(index));
    // Without a known program the application cannot start, so the keyboard comes up in its
    // bootloader instead.
    k.mode = wanted == Mode::application && !k.running ? Mode::bootloader : wanted;
    k.presentFrom = at;
    k.session = state().nextSession++;
    k.bootKeyPending = false;
    // Held keys are forgotten without release reports, since the appearance they were pressed in
    // is over.
    k.held.clear();
  }

  bool running(std::size_t index) const { return present(index) && keyboardView(index).mode == Mode::application; }

  // One usage going down or up in the keyboard's next input report.
  void report(std::size_t index, keys::HidUsage usage, bool down) {
    State& s = state();
    KeyReport r;
    // Numbers start at 1 above the last one and keep rising when old reports are dropped below, so
    // keyReports can use them as a position.
    r.sequence = ++s.lastReport;
    r.keyboard = index;
    r.session = s.keyboards[index].session;
    r.usage = usage;
    r.down = down;
    r.at = now_;
    s.reports.push_back(r);
    if (s.reports.size() > detail::kKeptReports) {
      // Drops the oldest reports from the front until kKeptReports remain.
      s.reports.erase(s.reports.begin(), s.reports.end() - static_cast<std::ptrdiff_t>(detail::kKeptReports));
    }
  }

  // Whether a held key other than the one at `except` holds `usage` down.
  bool heldElsewhere(std::size_t index, keys::HidUsage usage, std::optional<std::pair<int, int>> except) const {
    for (const detail::HeldKey& h : keyboardView(index).held) {
      // A key being released is still in the list while this runs, so it has to be left out or it
      // would count as holding its own usage.
      if (except && h.row == except->first && h.column == except->second) continue;
      if (h.usage && h.usage->page == usage.page && h.usage->usage == usage.usage) return true;
    }
    return false;
  }

  void enterBootloader(std::size_t index) {
    // The mode changes at once, but the keyboard stays absent until the delay has passed, as a
    // device does while it enumerates again.
    appear(index, Mode::bootloader, now_ + keyboardView(index).options.delays.toBootloader);
  }

  void bump(std::size_t index, const std::string& counter) {
    // Called for its bounds check: a bad index throws before a counter slot is worked out from it.
    keyboardView(index);
    folder_.add(detail::keyboardSlot(index, counter));
  }
  std::uint64_t counter(std::size_t slot) { return folder_.counter(slot); }
  void count(std::uint64_t ResourceCounters::*counter) { folder_.add(detail::resourceSlot(counter)); }

  // Counts the request against the keyboard's armed faults; the one that
  // reaches its count fires.
  std::optional<FaultKind> fire(std::size_t index, Channel channel, std::uint8_t command) {
    std::optional<FaultKind> fired;
    auto matches = [&](const detail::ArmedFault& armed) {
      const Fault& f = armed.fault;
      return !armed.fired && f.channel == channel && (!f.command || *f.command == command);
    };
    const auto& armedFaults = keyboardView(index).faults;
    // keyboard() below marks the state as changed, so requests that concern no armed fault return
    // before it and cost no save.
    if (std::none_of(armedFaults.begin(), armedFaults.end(), matches)) return fired;  // nothing to save
    for (detail::ArmedFault& armed : keyboard(index).faults) {
      const Fault& f = armed.fault;
      if (!matches(armed)) continue;
      // Every matching fault counts the request, even after one has fired, but at most one fires
      // per request, the earliest in the list. With nth = 2 the first matching request passes and
      // the second one is hit.
      if (++armed.seen == f.nth && !fired) {
        armed.fired = true;
        fired = f.kind;
      }
    }
    if (fired) bump(index, "faultsFired");
    return fired;
  }

  // The replies a request gets when the keyboard follows a reply script:
  // none while it has none; otherwise the next entry's replies, `own` itself
  // for an entry that asks for the model's reply, and silence once the
  // script is spent.
  std::optional<std::vector<Bytes>> scripted(std::size_t index, const std::optional<Bytes>& own) {
    const KeyboardState& k = keyboardView(index);
    if (!k.options.replyScript) return std::nullopt;
    const std::size_t slot = detail::keyboardSlot(index, "scripted");
    // The slot is a running total, so the place in the script is its distance from the total at
    // the start. If scriptStart is 7 and the slot reads 9, entry 2 is next. It must be read before
    // the add below.
    const std::uint64_t spent = folder_.counter(slot) - k.scriptStart;
    folder_.add(slot);
    const std::vector<ScriptedReply>& script = *k.options.replyScript;
    // An empty list means silence, whereas nullopt above means there is no script and the model's
    // own reply stands. Callers depend on the difference.
    if (spent >= script.size()) return std::vector<Bytes>{};
    const ScriptedReply& entry = script[spent];
    if (!entry.own) return entry.replies;
    // `own` is what was left after faults, so an entry asking for the model's reply stays silent
    // when a fault has swallowed it.
    return own ? std::vector<Bytes>{*own} : std::vector<Bytes>{};
  }

  bool bootKeyInKeymap(std::size_t index) const {
    Bytes map = keymap(index);
    return std::any_of(std::begin(detail::kFnKeyOffsets), std::end(detail::kFnKeyOffsets), [&](std::size_t at) {
      // Keycodes are stored high byte first. The map is read from its file each time, so a keycode
      // just written counts.
      return (map[at] << 8 | map[at + 1]) == detail::kBootKeycode;
    });
  }

  bool pressBootKey(std::size_t index) {
    const KeyboardState& k = keyboardView(index);
    // The press does nothing unless the application runs and one of the Fn positions holds the
    // boot keycode at this moment.
    if (!present(index) || k.mode != Mode::application || !bootKeyInKeymap(index)) return false;
    enterBootloader(index);
    return true;
  }

 private:
  // Runs from the constructor, once all members are set. The pending mark is cleared before the
  // press, so a due press is used up even when it has no effect, for instance because the keyboard
  // was unplugged meanwhile.
  void applyDueEvents() {
    for (std::size_t i = 0; i < state_.keyboards.size(); ++i) {
      const KeyboardState& k = state_.keyboards[i];
      if (!k.bootKeyPending || k.bootKeyAt > now_) continue;
      keyboard(i).bootKeyPending = false;
      pressBootKey(i);
    }
  }

  std::filesystem::path dir_;
  detail::Folder folder_;
  State state_;
  // Members are initialised in the order declared, so the clock is read after the folder has been
  // opened and loaded. The whole operation then works with this one time.
  Nanos now_ = now();
  bool dirty_ = false;
};

std::string portText(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  std::string text = std::to_string(bus);
  // Bus 1 with ports 2 and 3 gives "1.2.3".
  for (std::uint8_t p : ports) text += "." + std::to_string(p);
  return text;
}

}  // namespace

void useClock(platform::Clock& clock) { clockInUse = &clock; }

platform::Clock& modelClock() {
  platform::Clock* clock = clockInUse.load();
  return clock ? *clock : platform::systemClock();
}

std::uint64_t KeyboardCounters::count(const std::string& name) const {
  auto it = requests.find(name);
  return it == requests.end() ? 0 : it->second;
}

const std::vector<std::string>& requestNames() {
  // Bus::status copies the counters named here and no others, so a new kind of request must be
  // added to this list to show up there.
  static const std::vector<std::string> names = {
      "identify",      "readPage",      "erasePage",       "writePage",     "leave",
      "badRequest",    "identityQuery", "bootSwitch",      "viaProtocol",   "viaFirmwareVersion",
      "viaLayerCount", "viaGetKeycode", "viaSetKeycode",   "otherReport",   "bulkOut",
      "bulkIn",        "hidWrite",      "hidRead",         "faultsFired",   "scripted",
      "viaGetEncoder", "viaSetEncoder"};
  return names;
}

Bus Bus::create(const std::filesystem::path& dir, const std::vector<KeyboardOptions>& keyboards,
                const std::vector<OtherDevice>& others) {
  // Works in two steps. The first block writes the image and map files and the initial state; the
  // second opens the folder again as an Operation and lets the keyboards appear, which needs the
  // flash files already in place.
  if (keyboards.empty()) throw std::invalid_argument("a bus needs at least one keyboard");
  std::filesystem::create_directories(dir);
  {
    detail::Folder folder(dir);
    State state;
    state.others = others;
    for (std::size_t i = 0; i < keyboards.size(); ++i) {
      const KeyboardOptions& options = keyboards[i];
      // For a factory keyboard options.revision is ignored.
      Bytes image = options.factory ? factoryImage(options.serial) : revisionImage(options.revision, options.serial);
      if (image.empty()) throw std::invalid_argument("no build of revision " + std::to_string(options.revision));
      detail::writeWhole(detail::flashPath(dir, i), image);
      detail::writeWhole(detail::keymapPath(dir, i), factoryKeymap());
      detail::writeWhole(detail::encodersPath(dir, i), factoryEncoders());
      KeyboardState k;
      k.options = options;
      k.plugged = options.plugged;
      for (const Fault& f : options.faults) k.faults.push_back({f});
      state.keyboards.push_back(k);
    }
    folder.initialise(state);
  }
  {
    Operation op(dir);
    for (std::size_t i = 0; i < keyboards.size(); ++i) {
      // Time zero makes a plugged keyboard present at once, with no start-up delay. Unplugged ones
      // get a session too, but stay absent because `plugged` is false.
      op.appear(i, keyboards[i].startInBootloader ? Mode::bootloader : Mode::application, Nanos(0));
    }
    op.commit();
  }
  return Bus(dir);
}

Bus::Bus(std::filesystem::path dir) : dir_(std::move(dir)) { detail::Folder(dir_).load(); }

std::size_t Bus::keyboardCount() const { return Operation(dir_).view().keyboards.size(); }

KeyboardStatus Bus::status(std::size_t keyboard) const {
  Operation op(dir_);
  const KeyboardState& k = op.keyboardView(keyboard);
  KeyboardStatus status;
  // A keyboard still on its way back reads as absent, although its stored mode is already the
  // coming one.
  status.mode = op.present(keyboard) ? k.mode : Mode::absent;
  // Taken from the flash file, not from `running`, so it shows a program just written even before
  // the keyboard restarts into it.
  status.firmware = firmwareIn(op.flash(keyboard));
  status.port = portText(k.options.bus, k.options.ports);
  status.session = k.session;
  for (const std::string& name : requestNames()) {
    status.counters.requests[name] = op.counter(detail::keyboardSlot(keyboard, name));
  }
  // Nothing was changed here, but the constructor may have applied a due boot key press.
  // Committing keeps that; otherwise it writes nothing.
  op.commit();
  return status;
}

ResourceCounters Bus::resources() const {
  Operation op(dir_);
  ResourceCounters r;
  // A counter added to ResourceCounters must be listed here too, or it keeps its initial value in
  // the result.
  for (auto field : {&ResourceCounters::referencesTaken, &ResourceCounters::referencesReturned,
                     &ResourceCounters::usbOpened, &ResourceCounters::usbClosed, &ResourceCounters::interfacesClaimed,
                     &ResourceCounters::interfacesReleased, &ResourceCounters::hidOpened, &ResourceCounters::hidClosed,
                     &ResourceCounters::contextsCreated, &ResourceCounters::contextsEnded}) {
    r.*field = op.counter(detail::resourceSlot(field));
  }
  return r;
}

Bytes Bus::flash(std::size_t keyboard) const {
  Operation op(dir_);
  op.keyboardView(keyboard);
  return op.flash(keyboard);
}

// Replaces the flash behind the keyboard's back: mode, session and `running` stay as they are
// until it next appears.
void Bus::setFlash(const Bytes& image, std::size_t keyboard) {
  if (image.size() != kFlashSize) throw std::invalid_argument("a flash image is 262,144 bytes");
  Operation op(dir_);
  op.keyboardView(keyboard);
  detail::writeWhole(detail::flashPath(dir_, keyboard), image);
}

Bytes Bus::keymap(std::size_t keyboard) const {
  Operation op(dir_);
  op.keyboardView(keyboard);
  return op.keymap(keyboard);
}

void Bus::setKeycode(int layer, int row, int column, std::uint16_t keycode, std::size_t keyboard) {
  if (layer < 0 || layer >= 5 || row < 0 || row >= 2 || column < 0 || column >= 6) {
    throw std::out_of_range("no such key");
  }
  Operation op(dir_);
  op.keyboardView(keyboard);
  // A key takes 2 bytes, a row of 6 keys 12, a layer of 2 rows 24. Layer 3, row 0, column 1 is at
  // 72 + 0 + 2 = 74; the last key, 4/1/5, is at 118. Unlike a change through hidWrite, this one
  // schedules no boot key press.
  detail::writeAt(detail::keymapPath(dir_, keyboard), static_cast<std::size_t>(24 * layer + 12 * row + 2 * column),
                  {static_cast<std::uint8_t>(keycode >> 8), static_cast<std::uint8_t>(keycode)});
}

Bytes Bus::encoders(std::size_t keyboard) const {
  Operation op(dir_);
  op.keyboardView(keyboard);
  return op.encoders(keyboard);
}

void Bus::setEncoderKeycode(int layer, int encoder, bool clockwise, std::uint16_t keycode, std::size_t keyboard) {
  if (layer < 0 || layer >= detail::kLayers || encoder < 0 || encoder >= detail::kEncoders) {
    throw std::out_of_range("no such encoder");
  }
  Operation op(dir_);
  op.keyboardView(keyboard);
  // Goes straight to the file, so the next turn() uses it without a commit.
  detail::writeAt(detail::encodersPath(dir_, keyboard), detail::encoderOffset(layer, encoder, clockwise),
                  {static_cast<std::uint8_t>(keycode >> 8), static_cast<std::uint8_t>(keycode)});
}

namespace {

void checkPosition(int row, int column) {
  if (row < 0 || row >= detail::kRows || column < 0 || column >= detail::kColumns) {
    throw std::out_of_range("no key at row " + std::to_string(row) + ", column " + std::to_string(column));
  }
}

}  // namespace

// Returns false when no application is running and true when the key is down afterwards, including
// when it was down before; a repeated press sends no second report.
bool Bus::press(int row, int column, std::size_t keyboard) {
  checkPosition(row, column);
  Operation op(dir_);
  if (!op.running(keyboard)) return false;
  for (const detail::HeldKey& h : op.keyboardView(keyboard).held) {
    if (h.row == row && h.column == column) return true;  // already down
  }
  // Presses are looked up in layer 0 alone; no other layer is consulted.
  const std::uint16_t keycode = detail::keycodeAt(op.keymap(keyboard), detail::keymapOffset(0, row, column));
  // The usage is stored with the key, so release() lifts what was pressed even if the keymap
  // changes in between.
  detail::HeldKey held{row, column, keys::hidUsageOf(keycode)};
  // Must come before the key joins the held list, or the key would find its own usage there and no
  // report would go out.
  if (held.usage && !op.heldElsewhere(keyboard, *held.usage, std::nullopt)) op.report(keyboard, *held.usage, true);
  op.keyboard(keyboard).held.push_back(held);
  op.commit();
  return true;
}

bool Bus::release(int row, int column, std::size_t keyboard) {
  checkPosition(row, column);
  Operation op(dir_);
  if (!op.running(keyboard)) return false;
  const auto& held = op.keyboardView(keyboard).held;
  auto it = std::find_if(held.begin(), held.end(), [&](const detail::HeldKey& h) {
    return h.row == row && h.column == column;
  });
  if (it == held.end()) return true;  // not down
  const detail::HeldKey key = *it;
  // With two keys on the same usage, pressing both reports one "down"; letting the first go
  // reports nothing, and letting the second go reports "up".
  if (key.usage && !op.heldElsewhere(keyboard, *key.usage, std::pair{row, column})) {
    op.report(keyboard, *key.usage, false);
  }
  auto& changing = op.keyboard(keyboard).held;
  // `it` is a const iterator into this same vector, so its distance from the start is used to get
  // one that erase can take from the mutable view.
  changing.erase(changing.begin() + (it - held.begin()));
  op.commit();
  return true;
}

bool Bus::turn(int encoder, bool clockwise, std::size_t keyboard) {
  if (encoder < 0 || encoder >= detail::kEncoders) throw std::out_of_range("no encoder " + std::to_string(encoder));
  Operation op(dir_);
  if (!op.running(keyboard)) return false;
  const std::uint16_t keycode =
      detail::keycodeAt(op.encoders(keyboard), detail::encoderOffset(0, encoder, clockwise));
  // The lookup uses layer 0. A keycode without a usage still counts as a turn and returns true,
  // with no report.
  auto usage = keys::hidUsageOf(keycode);
  // A usage a held key keeps down stays down: the tap changes no report.
  if (usage && !op.heldElsewhere(keyboard, *usage, std::nullopt)) {
    op.report(keyboard, *usage, true);
    op.report(keyboard, *usage, false);
  }
  op.commit();
  return true;
}

std::vector<std::pair<int, int>> Bus::held(std::size_t keyboard) const {
  Operation op(dir_);
  std::vector<std::pair<int, int>> positions;
  for (const detail::HeldKey& h : op.keyboardView(keyboard).held) positions.emplace_back(h.row, h.column);
  return positions;
}

// Held keys are dropped without "up" reports. Flash and maps stay in their files, and the session
// number stays until plug() hands out a new one.
void Bus::unplug(std::size_t keyboard) {
  Operation op(dir_);
  op.keyboard(keyboard).plugged = false;
  op.keyboard(keyboard).held.clear();
  op.commit();
}

void Bus::plug(std::size_t keyboard) {
  Operation op(dir_);
  // Plugging in a keyboard that is already plugged changes nothing; in particular its session
  // stays valid.
  if (op.keyboardView(keyboard).plugged) return;
  op.keyboard(keyboard).plugged = true;
  // Asks for the application whatever mode it was in before, so replugging leaves the bootloader
  // whenever the flash holds a known program.
  op.appear(keyboard, Mode::application, op.time() + op.keyboardView(keyboard).options.delays.replug);
  op.commit();
}

bool Bus::pressBootKey(std::size_t keyboard) {
  Operation op(dir_);
  bool pressed = op.pressBootKey(keyboard);
  // Commits even when the press had no effect, which keeps a due event applied by the constructor.
  op.commit();
  return pressed;
}

void Bus::arm(const Fault& fault, std::size_t keyboard) {
  Operation op(dir_);
  // Adds to the faults already armed; it replaces none.
  op.keyboard(keyboard).faults.push_back({fault});
  op.commit();
}

void Bus::scriptReplies(std::vector<ScriptedReply> script, std::size_t keyboard) {
  Operation op(dir_);
  KeyboardState& k = op.keyboard(keyboard);
  k.options.replyScript = std::move(script);
  // The counter is not reset, so its present value is stored as the zero point and a new script
  // starts at its first entry. An empty script is valid and silences every reply.
  k.scriptStart = op.counter(detail::keyboardSlot(keyboard, "scripted"));
  op.commit();
}

void Bus::setDelays(const Delays& delays, std::size_t keyboard) {
  Operation op(dir_);
  // Times already worked out, such as presentFrom or the readyAt of a waiting reply, keep their
  // old values. The hidraw delays are compared anew at each devices() call.
  op.keyboard(keyboard).options.delays = delays;
  op.commit();
}

// --- the wire -----------------------------------------------------------------

Wire::Wire(std::filesystem::path dir) : dir_(std::move(dir)) { detail::Folder(dir_).load(); }

// Lists what a host would see now: the keyboards that are present, then the other devices. Product
// id and strings depend on the mode, so the same keyboard looks like a different device in its
// bootloader.
std::vector<UsbDevice> Wire::devices() {
  Operation op(dir_);
  std::vector<UsbDevice> list;
  const State& state = op.view();
  for (std::size_t i = 0; i < state.keyboards.size(); ++i) {
    if (!op.present(i)) continue;
    const KeyboardState& k = state.keyboards[i];
    UsbDevice d;
    d.keyboard = i;
    d.session = k.session;
    d.mode = k.mode;
    d.vendorId = 0x342D;
    d.bus = k.options.bus;
    d.ports = k.options.ports;
    d.bootloader = k.options.bootloader;
    if (k.mode == Mode::bootloader) {
      d.productId = k.options.bootloader.productId;
      d.manufacturer = k.options.bootloader.manufacturer;
      d.product = k.options.bootloader.product;
    } else {
      d.productId = 0xE58F;
      d.manufacturer = "Velto";
      d.product = detail::productString(k.running.value_or(Firmware{}), k.options.application);
      d.serial = "R63-" + std::to_string(k.options.serial);
      d.rawHidInterfaces = k.options.application.rawHidInterfaces;
      // Not negative, because present() has already required presentFrom <= now.
      const Nanos sincePresent = op.time() - k.presentFrom;
      d.hidrawListed = sincePresent >= k.options.delays.hidraw;
      // Listing and access have separate delays. With hidraw at 50 ms and hidrawAccess at 80 ms, a
      // look after 60 ms finds the interface listed but refusing to open.
      d.hidOpenRefused = k.options.application.hidOpenRefused || sincePresent < k.options.delays.hidrawAccess;
    }
    list.push_back(d);
  }
  for (std::size_t i = 0; i < state.others.size(); ++i) {
    const OtherDevice& o = state.others[i];
    UsbDevice d;
    // The top bit keeps these numbers apart from keyboard sessions, which count up from
    // nextSession. The index makes them differ among themselves and stay the same from call to
    // call.
    d.session = (std::uint64_t{1} << 63) | i;
    d.mode = Mode::application;
    d.vendorId = o.vendorId;
    d.productId = o.productId;
    d.bus = o.bus;
    d.ports = o.ports;
    list.push_back(d);
  }
  op.commit();
  return list;
}

bool Wire::present(std::size_t keyboard, std::uint64_t session) {
  Operation op(dir_);
  bool here = op.present(keyboard, session);
  op.commit();
  return here;
}

namespace {

// Sleeps until the reply is ready, or for the whole timeout when it will not
// be ready in time. Returns whether the reply is ready.
bool awaitReply(const std::optional<PendingReply>& reply, Nanos timeout) {
  Nanos start = now();
  // A reply ready exactly at the deadline still counts. One due in 5 ms with a timeout of 3 ms
  // costs 3 ms and gives false, and is left for a later read.
  if (!reply || reply->readyAt > start + timeout) {
    modelClock().sleep(timeout);
    return false;
  }
  modelClock().sleep(reply->readyAt - start);
  return true;
}

}  // namespace

// Carries out a bootloader request at once and leaves the reply in `reply` for bulkIn to collect.
// The order matters: faults that stop the request act before the flash is touched, those that
// spoil the answer act after it.
WireStatus Wire::bulkOut(std::size_t keyboard, std::uint64_t session, const Bytes& request,
                         std::optional<PendingReply>& reply) {
  Operation op(dir_);
  if (!op.present(keyboard, session) || op.keyboardView(keyboard).mode != Mode::bootloader) {
    op.commit();
    return WireStatus::noDevice;
  }
  op.bump(keyboard, "bulkOut");
  // An empty request is matched against the faults as command 0.
  std::uint8_t command = request.empty() ? 0 : request[0];
  std::optional<FaultKind> fault = op.fire(keyboard, Channel::bootloader, command);
  if (fault == FaultKind::fail || fault == FaultKind::cutCable) {
    if (fault == FaultKind::cutCable) op.keyboard(keyboard).plugged = false;
    op.commit();
    return fault == FaultKind::fail ? WireStatus::io : WireStatus::noDevice;
  }
  FlashFile flash(detail::flashPath(dir_, keyboard));
  const KeyboardState& k = op.keyboardView(keyboard);
  detail::BootloaderAnswer answer =
      detail::bootloaderRequest(request, k.options.bootloader, flash, fault == FaultKind::corrupt);
  // The kind is known once the request has been interpreted, so requests stopped by a fault above
  // count as bulkOut but under no kind.
  op.bump(keyboard, answer.kind);
  Bytes bytes = answer.reply;
  // For a page reply the flipped bit is in byte 2 + 128 = 130, the middle of the page after the
  // two leading bytes.
  if (fault == FaultKind::corrupt && bytes.size() > 2) bytes[2 + kPageSize / 2] ^= 0x01;
  if (fault == FaultKind::wrongLength) bytes.pop_back();
  if (fault == FaultKind::wrongEcho) bytes[0] ^= 0xFF;
  if (fault == FaultKind::wrongStatus) bytes[1] = 0x01;
  // A new request discards a reply that was not read; there is one slot, not a queue as on the HID
  // side.
  reply.reset();
  std::optional<Bytes> sent;
  if (fault != FaultKind::noReply && fault != FaultKind::cutCableAfter) sent = bytes;
  // The script has the last word, even over a fault that suppressed the reply. Just the first
  // reply of an entry is used, since the slot holds one.
  if (auto script = op.scripted(keyboard, sent)) sent = script->empty() ? std::nullopt : std::optional(script->front());
  if (sent) reply = PendingReply{*sent, op.time() + k.options.delays.reply, answer.leave};
  if (fault == FaultKind::cutCableAfter) op.keyboard(keyboard).plugged = false;
  // Leaving works when the flash holds a known program; otherwise the keyboard stays in the
  // bootloader under the same session. appear() does not touch `plugged`, so a cable cut just
  // above stays cut.
  if (answer.leave && firmwareIn(op.flash(keyboard))) {
    op.appear(keyboard, Mode::application, op.time() + k.options.delays.toApplication);
  }
  op.commit();
  return WireStatus::ok;
}

WireStatus Wire::bulkIn(std::size_t keyboard, std::uint64_t session, std::optional<PendingReply>& reply,
                        Nanos timeout, Bytes& out) {
  // The reply to a leave request can still be read after the session has ended. This is noted now
  // because `reply` is emptied below.
  bool survives = reply && reply->survivesDeparture;
  // Gone before the transfer starts: no wait. The common case, a reply that
  // is ready at once, needs no second look at the bus.
  if (!survives && (!reply || reply->readyAt > now()) && !present(keyboard, session)) return WireStatus::noDevice;
  // Sleeps with no Operation open, so the bus can change during the wait.
  bool ready = awaitReply(reply, timeout);
  Operation op(dir_);
  op.bump(keyboard, "bulkIn");
  op.commit();
  // Presence is checked again after the wait, as the keyboard may have gone in the meantime. On a
  // timeout the reply stays in place for the next read.
  if (!survives && !op.present(keyboard, session)) return WireStatus::noDevice;
  if (!ready) return WireStatus::timeout;
  out = std::move(reply->bytes);
  reply.reset();
  return WireStatus::ok;
}

WireStatus Wire::hidWrite(std::size_t keyboard, std::uint64_t session, const Bytes& report,
                          std::deque<PendingReply>& queue) {
  Operation op(dir_);
  if (!op.present(keyboard, session) || op.keyboardView(keyboard).mode != Mode::application) {
    op.commit();
    return WireStatus::noDevice;
  }
  op.bump(keyboard, "hidWrite");
  // Reports are exactly 32 bytes. Any other length counts as a write but not towards a fault, and
  // the check must precede the read of report[0].
  if (report.size() != 32) {
    op.commit();
    return WireStatus::io;
  }
  std::optional<FaultKind> fault = op.fire(keyboard, Channel::hid, report[0]);
  if (fault == FaultKind::fail || fault == FaultKind::cutCable) {
    if (fault == FaultKind::cutCable) op.keyboard(keyboard).plugged = false;
    op.commit();
    return fault == FaultKind::fail ? WireStatus::io : WireStatus::noDevice;
  }
  const KeyboardState& k = op.keyboardView(keyboard);
  // Works out the answer from the maps as they are now; the changes it returns are written to the
  // files below.
  detail::ApplicationAnswer answer =
      detail::applicationReport(k.running.value_or(Firmware{}), k.options.application, report, op.keymap(keyboard),
                                op.encoders(keyboard));
  op.bump(keyboard, answer.kind);
  if (answer.keyChange) {
    const detail::KeyChange& c = *answer.keyChange;
    std::size_t at = static_cast<std::size_t>(24 * c.layer + 12 * c.row + 2 * c.column);
    detail::writeAt(detail::keymapPath(dir_, keyboard), at,
                    {static_cast<std::uint8_t>(c.keycode >> 8), static_cast<std::uint8_t>(c.keycode)});
    bool fnKey = std::find(std::begin(detail::kFnKeyOffsets), std::end(detail::kFnKeyOffsets), at) !=
                 std::end(detail::kFnKeyOffsets);
    // Stands in for a user who presses the Fn key some time after the host has assigned the boot
    // keycode. It is only noted here; the first Operation at or after bootKeyAt carries it out.
    // Without pressBootKeyAfter nothing is scheduled.
    if (fnKey && c.keycode == detail::kBootKeycode && k.options.pressBootKeyAfter) {
      KeyboardState& changing = op.keyboard(keyboard);
      changing.bootKeyPending = true;
      changing.bootKeyAt = op.time() + *k.options.pressBootKeyAfter;
    }
  }
  if (answer.encoderChange) {
    const detail::EncoderChange& c = *answer.encoderChange;
    detail::writeAt(detail::encodersPath(dir_, keyboard), detail::encoderOffset(c.layer, c.encoder, c.clockwise),
                    {static_cast<std::uint8_t>(c.keycode >> 8), static_cast<std::uint8_t>(c.keycode)});
  }
  std::optional<Bytes> sent;
  // The key changes above stay written even when the reply is withheld, so the host sees silence
  // although the keyboard did the work.
  if (answer.reply && fault != FaultKind::noReply && fault != FaultKind::cutCableAfter) {
    Bytes bytes = *answer.reply;
    if (fault == FaultKind::corrupt) bytes[5] ^= 0x01;
    if (fault == FaultKind::wrongLength) bytes.resize(31);
    if (fault == FaultKind::wrongEcho) bytes[3] ^= 0xFF;
    if (fault == FaultKind::wrongStatus) bytes[0] ^= 0xFF;
    sent = bytes;
  }
  std::vector<Bytes> replies = sent ? std::vector<Bytes>{*sent} : std::vector<Bytes>{};
  if (auto script = op.scripted(keyboard, sent)) replies = std::move(*script);
  // Replies join those still unread, and several from one script entry become ready at the same
  // time.
  for (Bytes& bytes : replies) queue.push_back(PendingReply{std::move(bytes), op.time() + k.options.delays.reply, false});
  if (fault == FaultKind::cutCableAfter) op.keyboard(keyboard).plugged = false;
  // Starts a new session, so reads with the old number find no device, even for a reply just
  // queued.
  if (answer.switchToBootloader) op.enterBootloader(keyboard);
  op.commit();
  return WireStatus::ok;
}

WireStatus Wire::hidRead(std::size_t keyboard, std::uint64_t session, std::deque<PendingReply>& queue,
                         Nanos timeout, Bytes& out) {
  // Gone with nothing ready: returns without waiting and without counting a read.
  if ((queue.empty() || queue.front().readyAt > now()) && !present(keyboard, session)) return WireStatus::noDevice;
  std::optional<PendingReply> first;
  // Waits on a copy, so after a timeout or a departure the reply is still at the front of the
  // queue.
  if (!queue.empty()) first = queue.front();
  bool ready = awaitReply(first, timeout);
  Operation op(dir_);
  op.bump(keyboard, "hidRead");
  op.commit();
  // Unlike bulkIn, no reply outlives the keyboard's departure here.
  if (!op.present(keyboard, session)) return WireStatus::noDevice;
  if (!ready) return WireStatus::timeout;
  out = std::move(queue.front().bytes);
  queue.pop_front();
  return WireStatus::ok;
}

std::vector<KeyReport> Wire::keyReports(std::uint64_t after, std::uint64_t& latest) {
  Operation op(dir_);
  const State& state = op.view();
  // The highest number handed out, meant to be passed back as `after`. With latest at 12, asking
  // after 10 gives reports 11 and 12, as far as they are still kept.
  latest = state.lastReport;
  std::vector<KeyReport> reports;
  for (const KeyReport& r : state.reports) {
    if (r.sequence > after) reports.push_back(r);
  }
  op.commit();
  return reports;
}

void Wire::count(std::uint64_t ResourceCounters::*counter) {
  Operation op(dir_);
  // Needs no commit: counters go through the folder's own slots, not through the saved state.
  op.count(counter);
}

}  // namespace velto::sim

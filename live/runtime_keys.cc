#include "live/runtime_impl.h"

namespace velto::live {

void Runtime::Impl::key(std::uint32_t node, std::uint16_t code, std::int32_t value) {
  // The virtual keyboard repeats what it holds by itself; the source's
  // repeats (2) would double it. Anything else is no key event.
  if ((value != 0 && value != 1) || code >= HeldKeys::codeCount) return;
  auto found = nodes.find(node);
  if (found == nodes.end()) return;
  const std::uint64_t slot = slotOf(node, code);

  if (value == 0) {
    auto press = presses.find(slot);
    // An up with no down seen (its press was let go of already) is dropped.
    if (press == presses.end()) return;
    const HeldKeys::Owner owner = press->second.owner;
    const bool wasControl = press->second.control != ControlMap::none;
    presses.erase(press);
    if (owner) {
      keys.releaseOwner(owner);
      noteOutput();
    }
    // The release of a control changes what is held, which the dashboard shows.
    if (wasControl) publish();
    return;
  }

  // A second down without an up between (a resynchronised node) changes nothing.
  if (presses.contains(slot)) return;
  const int control = found->second.keyboard->map.controlOf(code);
  if (control == ControlMap::none) return passThrough(slot, code);

  const Behaviour& does = behaviour[control];
  if (!does.program && !does.bound) {
    // An unbound control stays a plain key, but it is still a control held.
    passThrough(slot, code, control);
  } else if (does.program) {
    presses.emplace(slot, Press{.control = control});
    runner.start(control, node, settings->programName, does.program);
  } else if (does.chord) {
    const HeldKeys::Owner owner = keys.newOwner();
    pressChord(keys, owner, *does.chord);
    presses.emplace(slot, Press{owner, false, control});
    noteOutput();
  } else {
    presses.emplace(slot, Press{.control = control});
    notice = "the chord " + does.chordText + " sends no key";
  }
  lastControl = places[control].control;
  ++pressCount;
  publish();
}

void Runtime::Impl::passThrough(std::uint64_t slot, std::uint16_t code, int control) {
  const HeldKeys::Owner owner = keys.newOwner();
  keys.press(owner, code);
  keys.sync();
  presses.emplace(slot, Press{owner, true, control});
  noteOutput();
}

}  // namespace velto::live

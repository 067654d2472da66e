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
    presses.erase(press);
    if (owner) {
      keys.releaseOwner(owner);
      noteOutput();
    }
    return;
  }

  // A second down without an up between (a resynchronised node) changes nothing.
  if (presses.contains(slot)) return;
  const int control = found->second.keyboard->map.controlOf(code);
  if (control == ControlMap::none) return passThrough(slot, code);

  const Behaviour& does = behaviour[control];
  if (!does.program && !does.bound) {
    passThrough(slot, code);
  } else if (does.program) {
    presses.emplace(slot, Press{});
    runner.start(control, node, settings->programName, does.program);
  } else if (does.chord) {
    const HeldKeys::Owner owner = keys.newOwner();
    pressChord(keys, owner, *does.chord);
    presses.emplace(slot, Press{owner, false});
    noteOutput();
  } else {
    presses.emplace(slot, Press{});
    notice = "the chord " + does.chordText + " sends no key";
  }
  lastControl = places[control].control;
  ++pressCount;
  publish();
}

void Runtime::Impl::passThrough(std::uint64_t slot, std::uint16_t code) {
  const HeldKeys::Owner owner = keys.newOwner();
  keys.press(owner, code);
  keys.sync();
  presses.emplace(slot, Press{owner, true});
  noteOutput();
}

}  // namespace velto::live

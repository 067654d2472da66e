// The VIA keymap check and restore (configureVia) against a factory keyboard
// that answers with fuzzer-chosen reports.
// Input: bit 0 of byte 0 asks for the bootloader key (else the factory
// value); the rest is the reply script (fuzz/sim_keyboard.h), one entry per
// VIA request in the order they are sent.
// Besides not crashing and leaving no HID handle open: the only keys ever
// written are the two Fn-layer keys, only with the bootloader key or the
// factory value, and only after the three build checks and a whole keymap
// read; success comes only after all three checks and both whole reads;
// and the keyboard's keymap never changes anywhere else.
#include <libusb.h>

#include <algorithm>
#include <string>

#include "firmware/recovery/state.h"
#include "firmware/recovery/via.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"
#include "fuzz/sim_keyboard.h"
#include "sim/buildset.h"

namespace {

using velto::fuzz::check;
using velto::sim::Bytes;
namespace firmware = velto::firmware;

velto::fuzz::SimulatedKeyboard& keyboard() {
  static velto::fuzz::SimulatedKeyboard simulated([] {
    velto::sim::KeyboardOptions options;
    options.factory = true;
    return options;
  }());
  return simulated;
}

bool allowedSet(const Bytes& frame) {
  // Report ID, set keycode, layer 1 or 3, row 0, column 1, 0x7C00 or 0x7E00.
  return frame.size() == 33 && frame[1] == 0x05 && (frame[2] == 1 || frame[2] == 3) && frame[3] == 0 &&
         frame[4] == 1 && (frame[5] == 0x7C || frame[5] == 0x7E) && frame[6] == 0 &&
         std::all_of(frame.begin() + 7, frame.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes approved = velto::sim::factoryKeymap();

  velto::fuzz::Input input(data, size);
  const bool bootKey = (input.byte() & 1) != 0;
  const auto script = velto::fuzz::replyScript(input, 80);

  velto::fuzz::SimulatedKeyboard& simulated = keyboard();
  simulated.use();
  simulated.bus().scriptReplies(script);
  firmware::recoveryState() = firmware::RecoveryState{};
  check(libusb_init(&firmware::process().bus) == 0);
  firmware::process().port = "1.1";
  bool done = false;
  try {
    firmware::configureVia(bootKey);
    done = true;
  } catch (const firmware::VeltoUpdate&) {
    // Every refusal is the tool's own failure; anything else ends the run.
  }
  libusb_exit(firmware::process().bus);
  firmware::process().bus = nullptr;

  const velto::sim::ResourceCounters resources = simulated.bus().resources();
  check(resources.referencesHeld() == 0 && resources.handlesOpen() == 0);

  int queries = 0;
  bool wrote = false;
  for (const velto::fuzz::Sent& request : velto::fuzz::sent()) {
    check(request.hid && request.bytes.size() == 33 && request.bytes[0] == 0x00);
    if (request.bytes[1] == 0x05) {
      check(allowedSet(request.bytes) && queries >= 3 + 60);
      check(request.bytes[5] == (bootKey ? 0x7C : 0x7E));
      wrote = true;
    } else {
      ++queries;
    }
  }
  const Bytes keymap = simulated.bus().keymap();
  for (std::size_t i = 0; i < keymap.size(); ++i) {
    if (i == 26 || i == 74) {
      check(keymap[i] == 0x7C || keymap[i] == 0x7E);
    } else {
      check(keymap[i] == approved[i]);
    }
  }
  if (done) check(queries == 3 + 120);
  if (wrote) {
    for (int layer : {1, 3}) simulated.bus().setKeycode(layer, 0, 1, 0x7E00);
  }
  return 0;
}

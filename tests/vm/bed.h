#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/vm/gadget.h"
#include "tests/vm/injector.h"
#include "tests/vm/live_runtime.h"
#include "tests/vm/output_reader.h"

// One guest's test bed: the keyboard on its virtual cable, the runtime under
// test, and a reader of the runtime's virtual keyboard.
namespace velto::vm {

struct Bed {
  RuntimePaths paths;
  UsbGadget gadget;
  std::unique_ptr<Injector> injector;
  std::unique_ptr<LiveRuntime> runtime;
  std::unique_ptr<KeyReader> output;  // "Velto virtual keyboard"
  std::string keyboardNode;           // the keyboard's current event node

  // Press and release of one usage, `holdMs` apart; answers the press's
  // write time.
  std::int64_t tap(std::uint8_t usage, int holdMs = 20);
  // Taps the stray key until the runtime forwards it: the runtime holds the
  // keyboard again. Answers the write time of the first forwarded press, or
  // -1 when nothing came within `timeout`.
  std::int64_t waitForwarding(std::chrono::milliseconds timeout);
  // The keyboard's node after a plug, as udev announces it (empty on timeout).
  std::string waitKeyboard();
  // Starts the runtime and opens its virtual keyboard; throws when either
  // does not come up.
  void startRuntime(const std::string& which);
  // Opens the runtime's virtual keyboard again once the one read so far is
  // gone (the live link was off); throws when no new one comes.
  void reopenOutput();
  void stopRuntime();
};

// Events without the output keyboard's own repeats.
std::vector<KeyEvent> withoutRepeats(const std::vector<KeyEvent>& events);
// Each code of `codes` going down in order, or up in reverse order.
std::vector<KeyEvent> downs(const std::vector<unsigned>& codes);
std::vector<KeyEvent> ups(const std::vector<unsigned>& codes);
std::vector<KeyEvent> join(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b);
// What `events` type on a US layout: letters, digits, space and the
// punctuation of their keys, Shift for the second level. A key the decoder
// does not know shows as '?'. `stuck` is set when a key is left down.
std::string typedText(const std::vector<KeyEvent>& events, bool& stuck);
// Code and value equal, time stamps not compared.
bool same(const std::vector<KeyEvent>& seen, const std::vector<KeyEvent>& expected);

}  // namespace velto::vm

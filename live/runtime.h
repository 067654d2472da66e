#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_identity.h"
#include "platform/keyboard_source.h"
#include "platform/main_loop.h"
#include "platform/text_input.h"
#include "platform/upgrade_lock_watch.h"
#include "platform/virtual_keyboard.h"

// The live keyboard: while the live link is on, the product keyboard's
// controls do what the settings bind them to. The runtime lives on one main
// loop (its own thread in velto-core); settings come in as immutable
// snapshots, state goes out as immutable snapshots, and the key path never
// waits on anything else.
namespace velto::live {

// Where a catalog control sits on the keyboard: a matrix position of the
// firmware's keymap, or one direction of an encoder.
struct ControlPlace {
  std::string control;  // catalog id
  enum class Kind { matrix, encoder } kind = Kind::matrix;
  int row = 0, column = 0;   // matrix
  int encoder = 0;           // encoder
  bool clockwise = false;    // encoder
};

// One step of a keyboard program.
struct Action {
  enum class Kind { key, text, delay } kind = Kind::key;
  std::string chord;  // key: a chord text as the recorder names it
  std::string text;   // text: UTF-8
  int delayMs = 0;    // delay
};

// What the runtime applies, taken from the settings whenever they change.
struct LiveSettings {
  bool enabled = false;
  std::string profile = "office";                       // the active profile's id
  std::map<std::string, std::string> bindings;          // control -> chord, of the active profile ("key:" taken off)
  std::map<std::string, std::vector<Action>> program;   // control -> actions of the enabled program; empty when none
  std::string programName;                              // empty when no program is enabled
};

struct DeviceState {
  std::uint32_t node = 0;
  std::string devnode, name, keyboard;
  std::optional<int> revision;  // the firmware revision its identity reply gave
  bool via = false;             // its controls were placed through VIA (else the factory table)
  std::string grab;             // "waiting", "grabbed", "busy", "denied", "failed"
  std::string detail;           // why not grabbed, for the page
  // Controls whose presses cannot be told by their code on this keyboard
  // (their keycode sends nothing the host sees, like a layer key, or
  // another control sends the same): nothing bound to them can happen.
  std::vector<std::string> controlsWithoutCode;
};

struct LiveState {
  bool enabled = false;        // the settings ask for the live link
  bool running = false;        // the runtime is up (source started, output made)
  std::string output;          // "uinput", "xtest" or "" when none could be made
  std::string outputError;     // why the preferred output is not in use
  bool firmwareBusy = false;   // the firmware tool holds the keyboard
  std::vector<DeviceState> devices;
  std::string profile;         // the active profile
  std::string lastControl;     // the last control pressed, "" before any
  std::uint64_t presses = 0;   // control presses handled since start
  std::string programStep;     // "NAME 3/7" while a program runs, else ""
  std::vector<std::string> heldControls;  // controls held down now, by catalog id, sorted
  // The last thing a press had to leave out (a text the session cannot
  // type, a chord that sends no key, the virtual keyboard refusing keys);
  // "" until then.
  std::string notice;
};

// What the runtime is given of the operating system; all of it outlives it.
struct Platform {
  platform::MainLoop& loop;
  platform::KeyboardSource& source;
  platform::VirtualKeyboardFactory& outputs;
  platform::SessionKeymap* keymap = nullptr;      // null: text only through the typer
  platform::UnicodeTyper* typer = nullptr;        // null: characters the layout lacks are skipped
  platform::UpgradeLockWatch& upgradeLock;
  platform::KeyboardIdentity& identity;           // called on a worker thread
  // Told on the loop's thread right after each new state is published, so
  // a reader need not poll; it must return at once and never wait.
  std::function<void()> statePublished;
};

// What a press does, first match wins: the enabled program's actions for
// that control, else the active profile's binding, else the key passes
// through unchanged (as does every code no control sends). A program runs
// once per press; a press of its control while that run goes on is ignored
// (its release too), and releasing the control does not cut the run short.
// A binding holds its chord while the control is held. The source's own
// repeats are dropped: the virtual keyboard repeats what is held.
//
// Live on, the runtime follows the product's keyboards even when no virtual
// keyboard could be made (the state says why); their keys then go nowhere.
// Live off, a profile or program change, unplug, the firmware tool taking
// the keyboard and stop() each release every key the runtime pressed for
// what they end, and stop the programs running.
//
// Destroy it on the loop's thread, or once the loop no longer runs; a
// keyboard identity query still under way is waited for (it is bounded).
class Runtime {
 public:
  // `places` from the catalog. Starts nothing until a snapshot enables it.
  Runtime(Platform platform, std::vector<ControlPlace> places);
  ~Runtime();  // stops, releasing every key it pressed
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // On the loop's thread. Turning the link off stops everything within one
  // turn of the loop: programs, grabs, the virtual keyboard.
  void apply(std::shared_ptr<const LiveSettings> settings);
  // Any thread.
  std::shared_ptr<const LiveState> state() const;
  // On the loop's thread: releases every key pressed and lets the keyboard go.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::live

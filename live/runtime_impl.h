#pragma once

// The runtime's working parts, shared by its files: settings and state
// (runtime.cc), devices, the firmware tool and the identity query
// (runtime_devices.cc), the key path (runtime_keys.cc). Everything but
// `published` and the worker's own copies is touched on the loop's thread only.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "live/chord_keys.h"
#include "live/control_map.h"
#include "live/held_keys.h"
#include "live/program_runner.h"
#include "live/runtime.h"

namespace velto::live {

struct Runtime::Impl {
  Impl(Platform platform, std::vector<ControlPlace> places);
  ~Impl();

  // runtime.cc
  void apply(std::shared_ptr<const LiveSettings> next);
  void startUp();
  void shutDown();
  void compile();
  void letGoOfBindings();
  void publish();
  void noteOutput();

  // runtime_devices.cc
  platform::KeyboardSource::Handlers handlers();
  void appeared(const platform::KeyboardNode& node);
  void grabChanged(std::uint32_t node, platform::GrabState grab, const std::string& detail);
  void gone(std::uint32_t node);
  void releaseNode(std::uint32_t node);
  void letGoOfKeyboards();
  void lockChanged(bool held);
  void startNextRead();
  void identityRead(const std::string& keyboard, std::uint64_t generation, const platform::KeyboardFirmwareInfo& info);

  // runtime_keys.cc
  void key(std::uint32_t node, std::uint16_t code, std::int32_t value);
  void passThrough(std::uint64_t slot, std::uint16_t code, int control = ControlMap::none);

  // One physical keyboard: its nodes share what its firmware says.
  struct Keyboard {
    std::uint64_t generation = 0;  // this appearance; an identity answer for another is stale
    ControlMap map;
    std::optional<int> revision;
    bool via = false;
    enum class Read { none, queued, reading, done } read = Read::none;
    std::string hidraw;
    int nodes = 0;
  };
  struct Node {
    platform::KeyboardNode info;
    std::string keyboardKey;
    Keyboard* keyboard = nullptr;  // in `keyboards`, whose entries stay put
    platform::GrabState grab = platform::GrabState::waiting;
    std::string detail;
  };
  // A key of a node that went down: who holds what it pressed; 0 when the
  // press was taken and nothing is held for it (a program's run started or
  // ignored, a binding let go of on a profile change), so its release is
  // dropped as well.
  struct Press {
    HeldKeys::Owner owner = 0;
    bool passing = false;
    int control = ControlMap::none;  // the control this key is, or none for a passing key
  };
  // A control's binding, from the applied settings.
  struct Behaviour {
    bool bound = false;
    std::optional<ChordKeys> chord;  // none: the bound chord sends no key
    std::string chordText;
    std::shared_ptr<const std::vector<Action>> program;  // null: none for this control
  };

  static std::uint64_t slotOf(std::uint32_t node, std::uint16_t code) {
    return static_cast<std::uint64_t>(node) << 16 | code;
  }

  Platform platform;
  std::vector<ControlPlace> places;
  HeldKeys keys;
  ProgramRunner runner;

  std::shared_ptr<const LiveSettings> settings = std::make_shared<LiveSettings>();
  std::vector<Behaviour> behaviour;  // by control index

  std::unique_ptr<platform::VirtualKeyboard> output;
  std::string outputError;
  bool started = false;          // the source is following the keyboards
  bool watchingLock = false;
  bool sourceSuspended = false;  // what the source was last told
  bool firmwareBusy = false;

  std::map<std::string, Keyboard> keyboards;
  std::map<std::uint32_t, Node> nodes;
  std::unordered_map<std::uint64_t, Press> presses;  // by slotOf(node, code)
  std::uint64_t lastGeneration = 0;

  std::string lastControl;
  std::uint64_t pressCount = 0;
  std::string notice;

  // The identity query runs on one worker at a time, off the loop.
  std::thread worker;
  bool reading = false;
  std::deque<std::string> readQueue;  // keyboard keys

  // Callbacks the platform keeps (the source's handlers, the lock watch,
  // the worker's answer) reach the runtime only while this lives.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  std::atomic<std::shared_ptr<const LiveState>> published{std::make_shared<LiveState>()};
};


}  // namespace velto::live

#include <algorithm>
#include <system_error>

#include "live/runtime_impl.h"

namespace velto::live {

platform::KeyboardSource::Handlers Runtime::Impl::handlers() {
  std::weak_ptr<int> guard = alive;
  return {
      .appeared = [this, guard](const platform::KeyboardNode& node) {
        if (!guard.expired()) appeared(node);
      },
      .grab = [this, guard](std::uint32_t node, platform::GrabState grab, const std::string& detail) {
        if (!guard.expired()) grabChanged(node, grab, detail);
      },
      .key = [this, guard](std::uint32_t node, std::uint16_t code, std::int32_t value) {
        if (!guard.expired()) key(node, code, value);
      },
      .gone = [this, guard](std::uint32_t node) {
        if (!guard.expired()) gone(node);
      },
  };
}

void Runtime::Impl::appeared(const platform::KeyboardNode& info) {
  // While the firmware tool has the keyboard the source opens nothing; a
  // node it reports anyway is left alone.
  if (!started || firmwareBusy) return;
  if (nodes.contains(info.id)) gone(info.id);
  std::string keyboardKey = !info.keyboard.empty() ? info.keyboard
                            : !info.devnode.empty() ? info.devnode
                                                    : "node " + std::to_string(info.id);
  auto [entry, fresh] = keyboards.try_emplace(keyboardKey);
  Keyboard& keyboard = entry->second;
  if (fresh) {
    keyboard.generation = ++lastGeneration;
    // The factory keymap stands until the firmware says otherwise.
    keyboard.map = ControlMap(factoryKeymap(std::nullopt), places);
  }
  ++keyboard.nodes;
  nodes[info.id] = Node{info, keyboardKey, &keyboard, platform::GrabState::waiting, ""};
  if (keyboard.read == Keyboard::Read::none && !info.hidraw.empty()) {
    keyboard.hidraw = info.hidraw;
    keyboard.read = Keyboard::Read::queued;
    readQueue.push_back(keyboardKey);
    startNextRead();
  }
  publish();
}

void Runtime::Impl::grabChanged(std::uint32_t id, platform::GrabState grab, const std::string& detail) {
  auto found = nodes.find(id);
  if (found == nodes.end()) return;
  found->second.grab = grab;
  found->second.detail = detail;
  // Keys of a node no longer grabbed stop reaching the runtime: nothing it
  // pressed for them may stay down.
  if (grab != platform::GrabState::grabbed) releaseNode(id);
  publish();
}

void Runtime::Impl::gone(std::uint32_t id) {
  auto found = nodes.find(id);
  if (found == nodes.end()) return;
  releaseNode(id);
  const std::string keyboardKey = found->second.keyboardKey;
  nodes.erase(found);
  // The keyboard's last node going ends its appearance; an identity answer
  // still on its way is for nobody then.
  if (auto keyboard = keyboards.find(keyboardKey); keyboard != keyboards.end() && --keyboard->second.nodes <= 0)
    keyboards.erase(keyboard);
  publish();
}

void Runtime::Impl::releaseNode(std::uint32_t id) {
  runner.stopNode(id);
  std::vector<HeldKeys::Owner> owners;
  for (auto press = presses.begin(); press != presses.end();) {
    if (press->first >> 16 != id) {
      ++press;
      continue;
    }
    if (press->second.owner) owners.push_back(press->second.owner);
    press = presses.erase(press);
  }
  // The last pressed goes up first, as a hand lifting them would.
  std::sort(owners.rbegin(), owners.rend());
  for (HeldKeys::Owner owner : owners) keys.releaseOwner(owner);
  noteOutput();
}

void Runtime::Impl::letGoOfKeyboards() {
  runner.stopAll();
  keys.releaseAll();
  noteOutput();
  presses.clear();
  nodes.clear();
  keyboards.clear();
  readQueue.clear();
}

void Runtime::Impl::lockChanged(bool held) {
  if (held == firmwareBusy) return;
  firmwareBusy = held;
  if (started) {
    // The firmware tool is taking the keyboard: every key goes up before
    // the source lets go of it, and nothing is opened until the tool is done.
    if (held) letGoOfKeyboards();
    sourceSuspended = held;
    platform.source.suspend(held);
  }
  publish();
}

void Runtime::Impl::startNextRead() {
  if (reading || firmwareBusy) return;
  while (!readQueue.empty()) {
    const std::string keyboardKey = readQueue.front();
    readQueue.pop_front();
    auto found = keyboards.find(keyboardKey);
    if (found == keyboards.end() || found->second.read != Keyboard::Read::queued) continue;
    Keyboard& keyboard = found->second;
    if (worker.joinable()) worker.join();  // the last one has answered already
    std::weak_ptr<int> guard = alive;
    const std::uint64_t generation = keyboard.generation;
    try {
      worker = std::thread([this, guard, keyboardKey, generation, hidraw = keyboard.hidraw,
                            &identity = platform.identity, &loop = platform.loop] {
        platform::KeyboardFirmwareInfo info;
        try {
          info = identity.read(hidraw);
        } catch (...) {
          // Nothing may escape a thread; no answer leaves the factory keymap.
          info = {};
        }
        // Only the loop touches the runtime; `this` is not used before the
        // guard says it is still there.
        loop.post([this, guard, keyboardKey, generation, info] {
          if (!guard.expired()) identityRead(keyboardKey, generation, info);
        });
      });
    } catch (const std::system_error&) {
      // No thread to be had: the factory keymap stays.
      keyboard.read = Keyboard::Read::done;
      continue;
    }
    keyboard.read = Keyboard::Read::reading;
    reading = true;
    return;
  }
}

void Runtime::Impl::identityRead(const std::string& keyboardKey, std::uint64_t generation,
                                 const platform::KeyboardFirmwareInfo& info) {
  reading = false;
  if (worker.joinable()) worker.join();
  if (auto found = keyboards.find(keyboardKey); found != keyboards.end() && found->second.generation == generation) {
    Keyboard& keyboard = found->second;
    keyboard.map = ControlMap(info, places);
    keyboard.revision = info.revision;
    keyboard.via = info.via;
    keyboard.read = Keyboard::Read::done;
    publish();
  }
  startNextRead();
}

}  // namespace velto::live

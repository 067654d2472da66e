/*
 * Sends key taps through the runtime under test and reads back what its virtual keyboard emits.
 * Taps leave through `injector` and return through `output`, so both must be set before
 * waitForwarding is called, and startRuntime has to come before reopenOutput. The free functions
 * build expected event lists, compare them with the events seen, or decode events into text.
 */
#include "tests/vm/bed.h"

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/vm/bed_config.h"
#include "tests/vm/input_nodes.h"

namespace velto::vm {

using namespace std::chrono_literals;

std::int64_t Bed::tap(std::uint8_t usage, int holdMs) {
  std::int64_t at = injector->key(usage, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  injector->key(usage, false);
  return at;
}

std::int64_t Bed::waitForwarding(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Emptied before each tap, so events already read for an earlier tap are not matched with this
    // tap's `at`.
    output->clear();
    std::int64_t at = tap(kStrayUsage, 10);
    // Waiting for the release, not the press, lets the whole tap arrive before the buffer is
    // cleared. The deadline is checked only between taps, so the call can overrun `timeout` by
    // about 10 + 60 ms.
    auto seen = output->waitUntil(
        [](const std::vector<KeyEvent>& e) {
          for (const KeyEvent& k : e)
            if (k.code == kStrayCode && k.value == 0) return true;
          return false;
        },
        60ms);
    for (const KeyEvent& k : seen) {
      if (k.code == kStrayCode && k.value == 1) {
        output->clear();
        return at;
      }
    }
  }
  return -1;
}

std::string Bed::waitKeyboard() {
  keyboardNode = waitForKeyboardNode(10s);
  return keyboardNode;
}

void Bed::startRuntime(const std::string& which) {
  // Any name but velto-core starts the probe. The new runtime starts before the assignment drops
  // an old one, so call stopRuntime first if one is held.
  runtime = which == "velto-core" ? startVeltoCore(paths) : startProbe(paths, which == "floor");
  std::string node = waitForNamedNode("Velto virtual keyboard", 10s);
  if (node.empty()) throw std::runtime_error(runtime->name() + " made no virtual keyboard: " + runtime->log());
  output = std::make_unique<KeyReader>(node);
}

void Bed::reopenOutput() {
  // The new keyboard has the same name as the old, so a lookup made too early could find the old
  // node again.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!output->gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  if (!output->gone()) throw std::runtime_error("the old virtual keyboard is still there");
  output.reset();
  std::string node = waitForNamedNode("Velto virtual keyboard", 5s);
  if (node.empty()) throw std::runtime_error(runtime->name() + " made no new virtual keyboard");
  output = std::make_unique<KeyReader>(node);
}

void Bed::stopRuntime() {
  output.reset();
  runtime.reset();
}

std::vector<KeyEvent> withoutRepeats(const std::vector<KeyEvent>& events) {
  std::vector<KeyEvent> kept;
  for (const KeyEvent& e : events)
    if (e.value != 2) kept.push_back(e);
  return kept;
}

std::vector<KeyEvent> downs(const std::vector<unsigned>& codes) {
  std::vector<KeyEvent> events;
  for (unsigned c : codes) events.push_back({c, 1, 0});
  return events;
}

std::vector<KeyEvent> ups(const std::vector<unsigned>& codes) {
  std::vector<KeyEvent> events;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) events.push_back({*it, 0, 0});
  return events;
}

std::vector<KeyEvent> join(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string typedText(const std::vector<KeyEvent>& events, bool& stuck) {
  static const std::map<unsigned, std::pair<char, char>> keys = [] {
    std::map<unsigned, std::pair<char, char>> m;
    // Evdev codes follow the keyboard's rows, not the alphabet, so the letters are listed one by
    // one.
    const unsigned letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                                KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) m[letters[i]] = {static_cast<char>('a' + i), static_cast<char>('A' + i)};
    const char* shifted = ")!@#$%^&*(";
    m[KEY_0] = {'0', ')'};
    // KEY_1 to KEY_9 are consecutive but KEY_0 comes after KEY_9, hence its own entry. With i = 2,
    // KEY_2 gets '2' and '@'.
    for (int i = 1; i <= 9; ++i) m[static_cast<unsigned>(KEY_1 + i - 1)] = {static_cast<char>('0' + i), shifted[i]};
    m[KEY_SPACE] = {' ', ' '};
    m[KEY_COMMA] = {',', '<'};
    m[KEY_DOT] = {'.', '>'};
    m[KEY_MINUS] = {'-', '_'};
    return m;
  }();
  std::set<unsigned> down;
  std::string text;
  for (const KeyEvent& e : events) {
    if (e.value == 0) {
      down.erase(e.code);
      continue;
    }
    if (e.value != 1) continue;
    down.insert(e.code);
    if (e.code == KEY_LEFTSHIFT || e.code == KEY_RIGHTSHIFT) continue;
    auto key = keys.find(e.code);
    bool shift = down.count(KEY_LEFTSHIFT) || down.count(KEY_RIGHTSHIFT);
    text += key == keys.end() ? '?' : shift ? key->second.second : key->second.first;
  }
  stuck = !down.empty();
  return text;
}

bool same(const std::vector<KeyEvent>& seen, const std::vector<KeyEvent>& expected) {
  if (seen.size() != expected.size()) return false;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].code != expected[i].code || seen[i].value != expected[i].value) return false;
  return true;
}

}  // namespace velto::vm

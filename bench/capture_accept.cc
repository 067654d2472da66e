// Cost of one recorder answer over a realistic mix of events: modifier
// chords, plain letters, media keys, Caps Lock toggles and the Globe key.
// The floor walks the same events without the recorder.
#include <benchmark/benchmark.h>

#include <vector>

#include "desktop/capture/shortcut_recording.h"

namespace {

using velto::capture::ShortcutRecording;
using velto::platform::KeyEvent;

KeyEvent down(std::uint16_t code, std::uint64_t flags) {
  return {.type = KeyEvent::keyDown, .keyCode = code, .modifierFlags = flags};
}
KeyEvent up(std::uint16_t code, std::uint64_t flags) { return {.type = KeyEvent::keyUp, .keyCode = code, .modifierFlags = flags}; }
KeyEvent flags(std::uint16_t code, std::uint64_t flags) {
  return {.type = KeyEvent::flagsChanged, .keyCode = code, .modifierFlags = flags};
}
KeyEvent media(std::int64_t type, std::int64_t state) {
  return {.type = KeyEvent::systemDefined, .subtype = 8, .data1 = type << 16 | state << 8};
}

// Every gesture ends with all keys up, so the mix can repeat forever.
std::vector<KeyEvent> mix() {
  return {
      flags(59, 0x40001), down(40, 0x40001), up(40, 0x40001), flags(59, 0),                  // Ctrl+K
      flags(56, 0x20002), flags(55, 0x12000A), down(12, 0x12000A), up(12, 0x12000A),         // Shift+Primary+Q
      flags(55, 0x20002), flags(56, 0),
      down(0, 0), up(0, 0), down(1, 0), up(1, 0), down(2, 0), up(2, 0),                       // letters
      down(40, 0), down(37, 0), up(40, 0), up(37, 0),                                         // spoiled
      media(16, 0x0A), media(16, 0x0B), media(0, 0x0A), media(0, 0x0B),                       // media keys
      flags(57, 0x10000), flags(57, 0),                                                       // Caps Lock
      flags(63, 0x800000), down(123, 0x800000), up(123, 0x800000), flags(63, 0),              // Fn+Left
      flags(62, 0x42000), flags(63, 0x842000), flags(63, 0x42000), flags(62, 0),              // Fn+RightCtrl
  };
}

void BM_AcceptPerEvent(benchmark::State& state) {
  const std::vector<KeyEvent> events = mix();
  ShortcutRecording recorder;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(recorder.accept(events[next]));
    if (++next == events.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorPerEvent(benchmark::State& state) {
  const std::vector<KeyEvent> events = mix();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(events[next].type);
    if (++next == events.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AcceptPerEvent)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_FloorPerEvent)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

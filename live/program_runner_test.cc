// A program's actions run in order on the press, with their delays, typing
// through the layout or the typer, once per control at a time, and stop,
// releasing what they pressed, whenever the live link or the profile
// changes or the keyboard goes.
#include <gtest/gtest.h>

#include <chrono>

#include "keys/linux_key_codes.h"
#include "live/runtime.h"
#include "live/testing/live_bed.h"

namespace velto::live {
namespace {

using namespace keys::code;
using namespace std::chrono_literals;
using testing::down, testing::up, testing::syn, testing::Log;

constexpr std::uint16_t k1 = key_q, k2 = key_w;  // on the factory keymap

Action keyAction(std::string chord) { return {Action::Kind::key, std::move(chord), "", 0}; }
Action textAction(std::string text) { return {Action::Kind::text, "", std::move(text), 0}; }
Action delayAction(int ms) { return {Action::Kind::delay, "", "", ms}; }

Log tap(std::vector<std::uint16_t> modifiers, std::uint16_t key) {
  Log log;
  for (auto m : modifiers) log.push_back(down(m));
  if (!modifiers.empty()) log.push_back(syn);
  log.push_back(down(key));
  log.push_back(syn);
  log.push_back(up(key));
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) log.push_back(up(*m));
  log.push_back(syn);
  return log;
}

Log operator+(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

LiveSettings withProgram(std::vector<Action> k1Actions) {
  LiveSettings settings;
  settings.enabled = true;
  settings.programName = "Demo";
  settings.program["k1"] = std::move(k1Actions);
  settings.bindings = {{"k1", "Alt+F4"}, {"k2", "Ctrl+K"}};  // k1's is shadowed by the program
  return settings;
}

struct RuntimeProgram : ::testing::Test {
  explicit RuntimeProgram(testing::LiveBed::Options options = {}) : bed(options) {
    bed.keymap.strokes[U'H'] = {{key_leftshift}, key_h};
    bed.keymap.strokes[U'i'] = {{}, key_i};
  }
  void start(std::vector<Action> actions) {
    bed.enable(withProgram(std::move(actions)));
    bed.source.plug(1);
    bed.outputs.take();
  }
  void advance(std::chrono::milliseconds d) { bed.loop.loop.advance(d); }
  void runDue() { bed.loop.loop.runDue(); }
  testing::LiveBed bed;
};

TEST_F(RuntimeProgram, ActionsRunInOrderWithTheirDelays) {
  start({keyAction("Ctrl+A"), delayAction(100), textAction("Hi"), keyAction("Enter")});
  bed.source.press(1, k1);
  EXPECT_EQ(bed.outputs.take(), tap({key_leftctrl}, key_a));
  runDue();
  EXPECT_EQ(bed.state()->programStep, "Demo 2/4");
  bed.source.release(1, k1);  // releasing does not cut the run short
  advance(99ms);
  EXPECT_EQ(bed.outputs.take(), Log{});
  advance(1ms);
  EXPECT_EQ(bed.outputs.take(), tap({key_leftshift}, key_h) + tap({}, key_i) + tap({}, key_enter));
  EXPECT_EQ(bed.state()->programStep, "");
  EXPECT_EQ(bed.state()->lastControl, "k1");

  // A control the program leaves alone keeps its binding.
  bed.source.press(1, k2);
  EXPECT_EQ(bed.outputs.take(), (Log{down(key_leftctrl), syn, down(key_k), syn}));
}

TEST_F(RuntimeProgram, ASecondPressDuringTheRunIsIgnored) {
  start({keyAction("A"), delayAction(50), keyAction("B")});
  bed.source.press(1, k1);
  bed.source.release(1, k1);
  bed.source.press(1, k1);
  bed.source.release(1, k1);
  advance(50ms);
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a) + tap({}, key_b));
  EXPECT_EQ(bed.state()->presses, 2u);
  // Over: the next press runs it again.
  bed.source.press(1, k1);
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a));
}

TEST_F(RuntimeProgram, TextTheLayoutLacksGoesThroughTheTyperInOrder) {
  start({textAction("Hi 你好"), keyAction("Enter")});
  bed.source.press(1, k1);
  // One character missing: the whole text goes to the typer, none as keys.
  EXPECT_EQ(bed.outputs.take(), Log{});
  EXPECT_EQ(bed.typer.typed, std::vector<std::u32string>{U"Hi 你好"});
  EXPECT_EQ(bed.state()->programStep, "Demo 1/2");
  runDue();
  EXPECT_EQ(bed.outputs.take(), Log{});  // the next action waits for the typer
  bed.typer.finish(false);
  runDue();
  EXPECT_EQ(bed.outputs.take(), tap({}, key_enter));
  EXPECT_EQ(bed.state()->notice, "the session refused to type a text");
}

TEST_F(RuntimeProgram, RunsWaitTheirTurnForTheTyper) {
  LiveSettings settings = withProgram({textAction("你"), keyAction("A")});
  settings.program["k2"] = {textAction("好"), keyAction("B")};
  bed.enable(settings);
  bed.source.plug(1);
  bed.source.press(1, k1);
  bed.source.press(1, k2);
  runDue();
  EXPECT_EQ(bed.typer.typed, std::vector<std::u32string>{U"你"});
  bed.typer.finish();
  runDue();
  EXPECT_EQ(bed.typer.typed, (std::vector<std::u32string>{U"你", U"好"}));
  bed.typer.finish();
  runDue();
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a) + tap({}, key_b));
}

TEST_F(RuntimeProgram, LiveOffMidProgramStopsItAndCancelsWhatIsPending) {
  start({textAction("你"), delayAction(100), keyAction("A")});
  bed.source.press(1, k1);
  LiveSettings off;
  bed.apply(off);
  EXPECT_EQ(bed.typer.cancels, 1);
  bed.typer.finish();  // a late answer from the session changes nothing
  advance(1s);
  EXPECT_EQ(bed.outputs.take(), Log{});
  EXPECT_EQ(bed.state()->programStep, "");
}

TEST_F(RuntimeProgram, AProfileChangeUnplugOrTheFirmwareToolStopsTheRun) {
  start({keyAction("A"), delayAction(100), keyAction("B")});
  bed.source.press(1, k1);
  LiveSettings other = withProgram({keyAction("C")});
  other.profile = "coding";
  bed.apply(other);
  advance(200ms);
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a));
  // The new program runs on the next press; unplugging mid-run ends it.
  bed.apply(withProgram({keyAction("A"), delayAction(100), keyAction("B")}));
  bed.source.release(1, k1);
  bed.source.press(1, k1);
  bed.source.unplug(1);
  advance(200ms);
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a));
  EXPECT_EQ(bed.state()->programStep, "");
  // And the firmware tool taking the keyboard mid-run, typing included.
  bed.apply(withProgram({textAction("你"), keyAction("B")}));
  bed.source.plug(2);
  bed.source.press(2, k1);
  bed.lock.set(true);
  EXPECT_EQ(bed.typer.cancels, 1);
  advance(200ms);
  EXPECT_EQ(bed.outputs.take(), Log{});
  EXPECT_EQ(bed.state()->programStep, "");
}

TEST_F(RuntimeProgram, ChordsWithNoKeyAndBrokenTextAreSkippedWithANotice) {
  start({keyAction("ContrastUp"), keyAction("Fn"), textAction("\xC3"), keyAction("A")});
  bed.source.press(1, k1);
  for (int turn = 0; turn < 4; ++turn) runDue();
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a));
  EXPECT_EQ(bed.state()->notice, "a text of the program is not UTF-8");
}

struct RuntimeProgramWithoutTyping : RuntimeProgram {
  RuntimeProgramWithoutTyping() : RuntimeProgram({.keymap = false, .typer = false, .published = {}}) {}
};

TEST_F(RuntimeProgramWithoutTyping, TextIsSkippedAndTheRestRuns) {
  start({textAction("Hi"), keyAction("A")});
  bed.source.press(1, k1);
  runDue();
  EXPECT_EQ(bed.outputs.take(), tap({}, key_a));
  EXPECT_EQ(bed.state()->notice,
            "the session's layout lacks characters of a text and nothing else can type them");
}

}  // namespace
}  // namespace velto::live

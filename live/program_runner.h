#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live/held_keys.h"
#include "live/runtime.h"
#include "platform/main_loop.h"
#include "platform/text_input.h"

namespace velto::live {

// Runs keyboard programs: each control's actions in order, one run per
// control at a time, on the main loop. The first action goes out on the
// press itself; each later one gets a turn of its own, so a long program
// never holds up the keys of another control. A `key` action is a tap of
// its chord; a `text` action types through the layout's keys when every
// character is there, else through the Unicode typer (one text at a time,
// the others waiting their turn), else is skipped with a notice; a
// `delay_ms` action waits on a timer. Stopping a run cancels its timer and
// its typing and releases whatever it holds.
class ProgramRunner {
 public:
  struct Context {
    platform::MainLoop& loop;
    HeldKeys& keys;
    platform::SessionKeymap* keymap = nullptr;
    platform::UnicodeTyper* typer = nullptr;
    std::function<void()> changed;                     // a run moved on or ended
    std::function<void(const std::string&)> notice;    // something a run had to leave out
  };

  explicit ProgramRunner(Context context);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // Starts `control`'s actions for a press on `node`; false, doing nothing,
  // while that control's run is still going.
  bool start(int control, std::uint32_t node, std::string programName,
             std::shared_ptr<const std::vector<Action>> actions);
  bool running(int control) const { return byControl_.contains(control); }
  bool idle() const { return runs_.empty(); }

  // Every run / the runs a node's presses started (the node is gone).
  void stopAll();
  void stopNode(std::uint32_t node);

  // "NAME 3/7" of the latest run still going: its action in progress
  // (or the next one, between turns) of all its actions; "" when none runs.
  std::string step() const;

 private:
  struct Run {
    int control = 0;
    std::uint32_t node = 0;
    std::string name;
    std::shared_ptr<const std::vector<Action>> actions;
    std::size_t next = 0;     // the action to start next
    std::size_t current = 0;  // 1-based: the action started last
    HeldKeys::Owner owner = 0;
    platform::MainLoop::SourceId pending = 0;  // its timer or next turn
    bool typing = false;
  };
  using RunId = std::uint64_t;

  void advance(RunId id);
  // One action; false when the run waits (a timer, the typer) rather than
  // going on in a next turn.
  bool act(RunId id, Run& run);
  bool typeText(RunId id, Run& run, const std::string& text);
  void startTyping(RunId id, Run& run);
  void nextTurn(RunId id, Run& run);
  void typed(RunId id, bool ok);
  void stop(RunId id);
  void finish(RunId id);
  void handTyperOn();

  Context context_;
  std::map<RunId, Run> runs_;  // ids rise with each start: the last is the latest
  std::map<int, RunId> byControl_;
  RunId lastId_ = 0;
  RunId typerHolder_ = 0;  // the run whose text the typer is typing
  std::deque<RunId> typerQueue_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for the typer's late answers
};

}  // namespace velto::live

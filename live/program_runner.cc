/*
 * Plays each control's actions as a chain of main loop turns. start() files a run under a fresh id
 * and calls advance(), which carries out one action and then ends the run, posts itself again, or
 * leaves a timer or the typer to bring the run back. Callbacks carry the id and look the run up
 * again, because it may be gone by then. The runs share one typer: typerHolder_ names the run
 * using it and typerQueue_ those waiting.
 */
#include "live/program_runner.h"

#include <algorithm>
#include <utility>

#include "live/chord_keys.h"
#include "live/text_keys.h"

namespace velto::live {

ProgramRunner::ProgramRunner(Context context) : context_(std::move(context)) {}

ProgramRunner::~ProgramRunner() { stopAll(); }

bool ProgramRunner::start(int control, std::uint32_t node, std::string programName,
                          std::shared_ptr<const std::vector<Action>> actions) {
  if (running(control) || !actions) return false;
  // Ids begin at 1, so 0 in typerHolder_ can mean that nobody holds the typer.
  const RunId id = ++lastId_;
  Run& run = runs_[id];
  run.control = control;
  run.node = node;
  run.name = std::move(programName);
  run.actions = std::move(actions);
  run.owner = context_.keys.newOwner();
  // Must come before advance(), which may finish a short program at once and erase this entry; set
  // afterwards, it would stay behind and block the control.
  byControl_[control] = id;
  advance(id);
  return true;
}

void ProgramRunner::advance(RunId id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) return;
  Run& run = found->second;
  // Any source that led here has fired, so stop() must not cancel it.
  run.pending = 0;
  if (run.next >= run.actions->size()) return finish(id);
  if (act(id, run)) {
    if (run.next >= run.actions->size()) return finish(id);
    nextTurn(id, run);
  }
  if (context_.changed) context_.changed();
}

void ProgramRunner::nextTurn(RunId id, Run& run) {
  run.pending = context_.loop.post([this, id] { advance(id); });
}

bool ProgramRunner::act(RunId id, Run& run) {
  const Action& action = (*run.actions)[run.next];
  run.current = run.next + 1;
  switch (action.kind) {
    case Action::Kind::key: {
      ++run.next;
      auto keys = chordKeys(action.chord);
      if (!keys) {
        if (context_.notice) context_.notice("the chord " + action.chord + " sends no key");
      } else if (keys->key) {
        tapChord(context_.keys, run.owner, keys->modifiers, *keys->key);
      }
      return true;
    }
    case Action::Kind::text:
      return typeText(id, run, action.text);
    case Action::Kind::delay: {
      ++run.next;
      // A delay of -5 becomes 0 and one of 60000 becomes 10000, ten seconds.
      const auto delay = std::chrono::milliseconds(std::clamp(action.delayMs, 0, 10000));
      run.pending = context_.loop.postAfter(delay, [this, id] { advance(id); });
      return false;
    }
  }
  ++run.next;
  return true;
}

bool ProgramRunner::typeText(RunId id, Run& run, const std::string& text) {
  auto characters = decodeUtf8(text);
  if (!characters) {
    ++run.next;
    if (context_.notice) context_.notice("a text of the program is not UTF-8");
    return true;
  }
  if (context_.keymap) {
    if (auto strokes = strokesFor(*characters, *context_.keymap)) {
      ++run.next;
      for (const platform::KeyStroke& stroke : *strokes) tapChord(context_.keys, run.owner, stroke.modifiers, stroke.code);
      return true;
    }
  }
  if (!context_.typer) {
    ++run.next;
    if (context_.notice) context_.notice("the session's layout lacks characters of a text and nothing else can type them");
    return true;
  }
  // The typer takes one text at a time; the run keeps its place meanwhile.
  if (typerHolder_ == 0) {
    startTyping(id, run);
  } else {
    typerQueue_.push_back(id);
  }
  // next still points at this text, since a queued run is found again by its id alone; typed()
  // steps past it.
  return false;
}

void ProgramRunner::startTyping(RunId id, Run& run) {
  auto characters = decodeUtf8((*run.actions)[run.next].text);
  // Set before type(), whose answer may come inside the call and is dropped unless this id holds
  // the typer.
  typerHolder_ = id;
  run.typing = true;
  std::weak_ptr<int> alive = alive_;
  // The typer may answer at once, from inside type(); the run goes on in a
  // turn of its own either way.
  context_.typer->type(*characters, [this, alive, id](bool ok) {
    if (alive.expired() || typerHolder_ != id) return;
    typed(id, ok);
  });
}

void ProgramRunner::typed(RunId id, bool ok) {
  typerHolder_ = 0;
  auto found = runs_.find(id);
  if (found != runs_.end()) {
    Run& run = found->second;
    run.typing = false;
    ++run.next;
    if (!ok && context_.notice) context_.notice("the session refused to type a text");
    nextTurn(id, run);
  }
  handTyperOn();
}

void ProgramRunner::handTyperOn() {
  while (typerHolder_ == 0 && !typerQueue_.empty()) {
    const RunId next = typerQueue_.front();
    // Popped first, because an immediate answer from the typer leads back into this function.
    typerQueue_.pop_front();
    auto found = runs_.find(next);
    if (found != runs_.end()) startTyping(next, found->second);
  }
}

void ProgramRunner::finish(RunId id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) return;
  context_.keys.releaseOwner(found->second.owner);
  byControl_.erase(found->second.control);
  runs_.erase(found);
  if (context_.changed) context_.changed();
}

// Neither hands the typer on nor reports a change: stopAll() would otherwise start queued texts
// only to cancel them.
void ProgramRunner::stop(RunId id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) return;
  Run& run = found->second;
  if (run.pending) context_.loop.cancel(run.pending);
  if (typerHolder_ == id) {
    // Cleared before cancel(), so an answer given during it is ignored.
    typerHolder_ = 0;
    if (context_.typer) context_.typer->cancel();
  }
  std::erase(typerQueue_, id);
  context_.keys.releaseOwner(run.owner);
  byControl_.erase(run.control);
  runs_.erase(found);
}

void ProgramRunner::stopAll() {
  while (!runs_.empty()) stop(runs_.rbegin()->first);
}

void ProgramRunner::stopNode(std::uint32_t node) {
  // stop() erases from runs_, so the ids are gathered before any run is stopped.
  std::vector<RunId> ids;
  for (const auto& [id, run] : runs_)
    if (run.node == node) ids.push_back(id);
  for (RunId id : ids) stop(id);
  // A stopped run may have held the typer while runs of other nodes waited for it.
  handTyperOn();
}

std::string ProgramRunner::step() const {
  if (runs_.empty()) return "";
  const Run& run = runs_.rbegin()->second;
  return run.name + " " + std::to_string(run.current) + "/" + std::to_string(run.actions->size());
}

}  // namespace velto::live

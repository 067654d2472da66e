/*
 * Takes settings snapshots in and gives state snapshots out around the live keyboard. apply()
 * compares the new settings with the old and starts, stops or only lets go of what was pressed;
 * compile() turns the maps keyed by control name into a table with one entry per place. On
 * starting, compile() runs first, so the table is ready before the source is. publish() then
 * builds a new LiveState, which state() loads.
 */
#include <algorithm>
#include <utility>

#include "live/runtime_impl.h"

namespace velto::live {
namespace {

bool sameActions(const std::vector<Action>& a, const std::vector<Action>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].chord != b[i].chord || a[i].text != b[i].text || a[i].delayMs != b[i].delayMs)
      return false;
  }
  return true;
}

// Whether a press would do the same under both: anything else counts as a
// change of profile, which ends what the old one was doing.
bool sameBehaviour(const LiveSettings& a, const LiveSettings& b) {
  if (a.profile != b.profile || a.bindings != b.bindings || a.programName != b.programName ||
      a.program.size() != b.program.size())
    return false;
  // Maps iterate in key order and the sizes are equal here, so equal maps line up entry by entry.
  for (auto i = a.program.begin(), j = b.program.begin(); i != a.program.end(); ++i, ++j) {
    if (i->first != j->first || !sameActions(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace

Runtime::Impl::Impl(Platform platform_, std::vector<ControlPlace> places_)
    : platform(platform_),
      places(std::move(places_)),
      runner({.loop = platform.loop,
              .keys = keys,
              .keymap = platform.keymap,
              .typer = platform.typer,
              .changed = [this] { publish(); },
              .notice = [this](const std::string& text) { notice = text; }}) {
  compile();
  publish();
}

Runtime::Impl::~Impl() {
  shutDown();
  if (worker.joinable()) worker.join();
}

void Runtime::Impl::apply(std::shared_ptr<const LiveSettings> next) {
  if (!next) next = std::make_shared<LiveSettings>();
  // Compared before settings is replaced; applying the same bindings again leaves held chords and
  // running programs alone.
  const bool changed = !sameBehaviour(*settings, *next);
  settings = std::move(next);
  if (!settings->enabled) {
    shutDown();
  } else if (!started) {
    compile();
    startUp();
    return;
  } else if (changed) {
    letGoOfBindings();
  }
  compile();
  publish();
}

void Runtime::Impl::compile() {
  behaviour.assign(places.size(), {});
  for (std::size_t i = 0; i < places.size(); ++i) {
    Behaviour& b = behaviour[i];
    if (auto found = settings->bindings.find(places[i].control); found != settings->bindings.end()) {
      b.bound = true;
      b.chordText = found->second;
      b.chord = chordKeys(found->second);
    }
    // An empty list counts as no program. The pointer shares ownership of the whole snapshot while
    // pointing at the list inside it, so a run keeps its actions after settings is replaced.
    if (auto found = settings->program.find(places[i].control);
        found != settings->program.end() && !found->second.empty())
      b.program = std::shared_ptr<const std::vector<Action>>(settings, &found->second);
  }
}

// A new profile or program: what the old one pressed goes up now, and the
// controls still held do nothing more until pressed again. Keys passing
// through stay down: they are the keyboard's own and come up with it.
void Runtime::Impl::letGoOfBindings() {
  runner.stopAll();
  std::vector<HeldKeys::Owner> owners;
  for (auto& [slot, press] : presses) {
    if (press.passing || press.owner == 0) continue;
    owners.push_back(press.owner);
    // The press stays in the map without an owner, so the control still shows as held.
    press.owner = 0;
  }
  // Sorting through reverse iterators leaves the highest owner first: 3, 7, 5 becomes 7, 5, 3.
  std::sort(owners.rbegin(), owners.rend());
  for (HeldKeys::Owner owner : owners) keys.releaseOwner(owner);
  noteOutput();
}

void Runtime::Impl::startUp() {
  std::string error;
  output = platform.outputs.create(error);
  outputError = output ? "" : error.empty() ? "no virtual keyboard could be made" : error;
  keys.setOutput(output.get());
  keys.clearWriteFailed();
  // startUp() runs at each enabling, but the watch is set up just once; the weak pointer guards
  // against a call after the runtime is gone.
  if (!watchingLock) {
    watchingLock = true;
    std::weak_ptr<int> guard = alive;
    platform.upgradeLock.watch([this, guard](bool held) {
      if (!guard.expired()) lockChanged(held);
    });
  }
  firmwareBusy = platform.upgradeLock.held();
  // Without a virtual keyboard a grabbed keyboard would send nothing at all:
  // it stays the system's plain keyboard, and the page says why. The next
  // settings change tries again.
  if (!output) {
    // started stays false, which sends the next enabled apply() back here.
    publish();
    return;
  }
  if (firmwareBusy != sourceSuspended) {
    sourceSuspended = firmwareBusy;
    platform.source.suspend(firmwareBusy);
  }
  started = true;
  platform.source.start(handlers());
  publish();
}

void Runtime::Impl::shutDown() {
  runner.stopAll();
  // Done while the output is still attached; after setOutput(nullptr) the releases would have
  // nowhere to go.
  keys.releaseAll();
  presses.clear();
  nodes.clear();
  keyboards.clear();
  readQueue.clear();
  if (started) {
    started = false;
    platform.source.stop();
  }
  // keys must let go of the pointer before reset() destroys the output.
  keys.setOutput(nullptr);
  output.reset();
  outputError.clear();
  publish();
}

void Runtime::Impl::noteOutput() {
  if (!keys.writeFailed()) return;
  keys.clearWriteFailed();
  notice = outputError = "the virtual keyboard stopped taking keys";
  publish();
}

void Runtime::Impl::publish() {
  auto state = std::make_shared<LiveState>();
  state->enabled = settings->enabled;
  state->running = started && output;
  state->output = output ? output->kind() : "";
  state->outputError = outputError;
  state->firmwareBusy = firmwareBusy;
  state->devices.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    DeviceState& device = state->devices.emplace_back();
    device.node = id;
    device.devnode = node.info.devnode;
    device.name = node.info.name;
    device.keyboard = node.info.keyboard;
    device.revision = node.keyboard->revision;
    device.via = node.keyboard->via;
    // The order must follow the values of node.grab, which index this array.
    static constexpr const char* grabNames[] = {"waiting", "grabbed", "busy", "denied", "failed"};
    device.grab = grabNames[static_cast<int>(node.grab)];
    device.detail = node.detail;
    device.controlsWithoutCode = node.keyboard->map.withoutCode();
  }
  state->profile = settings->profile;
  state->lastControl = lastControl;
  state->presses = pressCount;
  state->programStep = runner.step();
  for (const auto& [slot, press] : presses)
    if (press.control != ControlMap::none) state->heldControls.push_back(places[press.control].control);
  // Two keyboards can hold the same control; sorting puts the copies side by side, so k1, k2, k1
  // ends as k1, k2.
  std::sort(state->heldControls.begin(), state->heldControls.end());
  state->heldControls.erase(std::unique(state->heldControls.begin(), state->heldControls.end()),
                            state->heldControls.end());
  state->notice = notice;
  // Stored before the listener is told, so a state() call from it finds the new snapshot.
  published.store(std::move(state));
  if (platform.statePublished) platform.statePublished();
}

Runtime::Runtime(Platform platform, std::vector<ControlPlace> places)
    : impl_(std::make_unique<Impl>(platform, std::move(places))) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Runtime::~Runtime() = default;

void Runtime::apply(std::shared_ptr<const LiveSettings> settings) { impl_->apply(std::move(settings)); }

std::shared_ptr<const LiveState> Runtime::state() const { return impl_->published.load(); }

// started is false afterwards, so a later apply() with the link enabled goes through startUp()
// again.
void Runtime::stop() { impl_->shutDown(); }

}  // namespace velto::live

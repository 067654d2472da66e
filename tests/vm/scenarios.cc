/*
 * Drives a keyboard runtime through a simulated USB keyboard and judges it by the key events that
 * come out of its virtual keyboard. A scenario clears the recorded output, presses controls
 * through the bed's injector, waits a bounded time and compares what was seen with an expected
 * list. Extra readers on the keyboard's own node show who holds it. The scenarios work on the Bed
 * handed to them in the table's order, so a key left down or a lock left taken by one would spoil
 * the next.
 */
#include "tests/vm/scenarios.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/vm/bed_config.h"
#include "tests/vm/input_nodes.h"

namespace velto::vm {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<KeyEvent>;

Outcome pass(std::string detail = "") { return {Outcome::Kind::pass, std::move(detail)}; }
Outcome fail(std::string detail) { return {Outcome::Kind::fail, std::move(detail)}; }
Outcome skip(std::string detail) { return {Outcome::Kind::skip, std::move(detail)}; }

// The division drops the fraction, while the limits below are compared in nanoseconds: 100'400'000
// ns is over a 100 ms limit yet prints as 100 ms.
std::string ms(std::int64_t ns) { return std::to_string(ns / 1'000'000) + " ms"; }

// Waits for exactly `expected` (repeats aside) on the virtual keyboard.
Outcome expect(Bed& bed, const Events& expected, std::chrono::milliseconds timeout, const char* what) {
  // Waits by count alone, so wrong keys end the wait as well as right ones and a timeout falls
  // through; the comparison below decides. Repeats are left out of the count, or they could end
  // the wait before the last event has come.
  auto seen = withoutRepeats(bed.output->waitUntil(
      [&](const Events& e) { return withoutRepeats(e).size() >= expected.size(); }, timeout));
  // A little longer, so that anything extra has the time to show.
  std::this_thread::sleep_for(50ms);
  // Reads everything recorded since the last clear, not just what ended the wait. Callers
  // therefore clear the output before the press they judge.
  seen = withoutRepeats(bed.output->events());
  if (!same(seen, expected)) return fail(std::string(what) + ": expected " + describe(expected) + ", saw " + describe(seen));
  return pass();
}

// The page's view of the link: the keyboard by its node, its firmware's
// revision from the identity query and its keymap from VIA, both read over
// the real hidraw, and the output it types through.
Outcome pageState(Bed& bed) {
  // The identity and the keymap are read off the key path, after the grab:
  // give that its bounded time.
  auto end = std::chrono::steady_clock::now() + 5s;
  std::string problem;
  do {
    std::string text = bed.runtime->pageState();
    if (text.empty()) return skip(bed.runtime->name() + " tells no page");
    // With exceptions switched off, bad JSON gives a discarded value that is not an object, so it
    // fails in the next check at once instead of throwing. Only a well-formed state with the wrong
    // contents gets another round.
    auto state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("live") || !state["live"].is_object()) return fail("no live state: " + text);
    const auto& live = state["live"];
    const nlohmann::json devices = live.value("devices", nlohmann::json::array());
    const nlohmann::json* device = nullptr;
    // The pointer leads into this round's devices array and is good only until the round ends;
    // problem keeps its own text for the final message.
    for (const auto& d : devices)
      if (d.is_object() && d.value("node", "") == bed.keyboardNode) device = &d;
    if (!device) problem = "the keyboard's node " + bed.keyboardNode + " is not listed: " + text;
    else if (device->value("grab", "") != "grabbed") problem = "not shown as grabbed: " + device->dump();
    else if (device->value("firmware_revision", nlohmann::json()) != 36) problem = "firmware revision not 36 as the identity reply says: " + device->dump();
    else if (device->value("via", false) != true) problem = "keymap not shown as read over VIA: " + device->dump();
    else if (live.value("output", "") != "uinput") problem = "output is not the uinput keyboard: " + text;
    else return pass();
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return fail(problem);
}

Outcome unboundKeysPass(Bed& bed) {
  bed.output->clear();
  bed.tap(kPassThrough.usage);
  bed.tap(kStrayUsage);
  return expect(bed, {{kPassThroughCode, 1, 0}, {kPassThroughCode, 0, 0}, {kStrayCode, 1, 0}, {kStrayCode, 0, 0}}, 1s,
                "an unbound control and a stray key");
}

Outcome chord(Bed& bed) {
  bed.output->clear();
  std::int64_t at = bed.tap(kChord.usage, 30);
  Outcome o = expect(bed, join(downs(kChordCodes), ups(kChordCodes)), 1s, "Ctrl+Shift+K");
  // Element 0 exists because expect has just matched the chord, and it is the first event since
  // the clear.
  if (o.kind == Outcome::Kind::pass) o.detail = "first key out after " + ms(bed.output->events()[0].atNs - at);
  return o;
}

Outcome heldControl(Bed& bed) {
  bed.output->clear();
  bed.injector->key(kHeld.usage, true);
  std::this_thread::sleep_for(700ms);
  // Taken before the release, so a runtime that sends the chord as a quick tap shows its key ups
  // here and fails the comparison below.
  Events held = bed.output->events();
  bed.injector->key(kHeld.usage, false);
  if (!same(withoutRepeats(held), downs(kHeldCodes)))
    return fail("while held: expected " + describe(downs(kHeldCodes)) + ", saw " + describe(held));
  int repeats = 0;
  // In evdev a value of 2 is an autorepeat, beside 1 for down and 0 for up. Only the chord's last
  // key is counted, as the kernel repeats the key pressed last.
  for (const KeyEvent& e : held) repeats += e.code == kHeldCodes.back() && e.value == 2;
  if (repeats == 0) return fail("no repeat of the held chord's key in 700 ms (EV_REP)");
  Outcome o = expect(bed, join(downs(kHeldCodes), ups(kHeldCodes)), 1s, "after the release");
  if (o.kind == Outcome::Kind::pass) o.detail = std::to_string(repeats) + " repeats in 700 ms";
  return o;
}

Outcome text(Bed& bed) {
  if (!bed.runtime->complete()) return skip(bed.runtime->name() + " runs no programs");
  bed.output->clear();
  bed.tap(kText.usage);
  const std::string want = kTextTyped;
  bool stuck = false;
  // The text is worked out before stuck is read. Without the !stuck the wait could end with the
  // text complete but its last key still down, and the scenario would fail on a release that was
  // merely on its way.
  auto seen = bed.output->waitUntil([&](const Events& e) { return typedText(e, stuck) == want && !stuck; }, 3s);
  std::string typed = typedText(seen, stuck);
  if (typed != want || stuck)
    return fail("typed \"" + typed + "\"" + (stuck ? " and left a key down" : "") + ", not \"" + want + "\": " + describe(seen));
  return pass();
}

Outcome programWithDelay(Bed& bed) {
  if (!bed.runtime->complete()) return skip(bed.runtime->name() + " runs no programs");
  bed.output->clear();
  bed.tap(kProgram.usage);
  Events expected = join(join(downs(kProgramFirst), ups(kProgramFirst)), join(downs(kProgramSecond), ups(kProgramSecond)));
  Outcome o = expect(bed, expected, std::chrono::milliseconds(kProgramDelayMs + 2000), "Ctrl+C, 300 ms, Ctrl+V");
  if (o.kind != Outcome::Kind::pass) return o;
  Events seen = withoutRepeats(bed.output->events());
  // The indexes rest on two-key chords: events 0 to 3 are the first chord's two downs and two ups,
  // and event 4 opens the second chord.
  std::int64_t gap = seen[4].atNs - seen[3].atNs;  // Ctrl up after C, then Ctrl down for V
  // The pause may run up to 250 ms long but not a nanosecond short: for 300 ms, gaps from 300 to
  // 550 ms pass.
  if (gap < kProgramDelayMs * 1'000'000LL || gap > (kProgramDelayMs + 250) * 1'000'000LL)
    return fail("the delay between the two chords was " + ms(gap) + ", not " + std::to_string(kProgramDelayMs) + " ms");
  return pass("delay kept: " + ms(gap));
}

Outcome knob(Bed& bed) {
  if (!bed.runtime->complete()) return skip(bed.runtime->name() + " reads no encoders");
  bed.output->clear();
  for (std::uint16_t usage : {kKnobBoundUsage, kKnobFreeUsage}) {
    bed.injector->consumer(usage);
    std::this_thread::sleep_for(20ms);
    // Usage 0 ends the turn, so that each usage gives a full press and release before the next one
    // starts.
    bed.injector->consumer(0);
    std::this_thread::sleep_for(20ms);
  }
  return expect(bed, {{kKnobBoundCode, 1, 0}, {kKnobBoundCode, 0, 0}, {kKnobFreeCode, 1, 0}, {kKnobFreeCode, 0, 0}},
                1s, "knob right (bound to MediaPlayPause), then left (unbound)");
}

// Holds the held control down until its chord has gone down on the virtual
// keyboard; what went wrong otherwise, with the control let go again.
std::optional<std::string> holdTheChord(Bed& bed) {
  bed.output->clear();
  bed.injector->key(kHeld.usage, true);
  auto down = bed.output->waitUntil([](const Events& e) { return e.size() >= kHeldCodes.size(); }, 1s);
  // On success the control stays down, and letting it go is the caller's task.
  if (same(withoutRepeats(down), downs(kHeldCodes))) return std::nullopt;
  bed.injector->key(kHeld.usage, false);
  return "the held chord did not go down: " + describe(down);
}

// Off lets go within 100 ms, releasing what was held; on again while a key
// of the keyboard is down waits for it, so neither side keeps a key down.
Outcome liveOffAndOn(Bed& bed) {
  if (!bed.runtime->complete()) return skip(bed.runtime->name() + " has no live switch");
  if (auto problem = holdTheChord(bed)) return fail(*problem);
  // The clock is read on both sides of the switch: the 100 ms limit counts from its answer, the
  // reported figure from the request. Keys released before the answer give a negative difference
  // and pass.
  std::int64_t asked = monotonicNs();
  if (!bed.runtime->setLive(false)) return fail("the live link could not be switched off");
  std::int64_t answered = monotonicNs();
  // Whatever fails below, the scenarios after this one find the link on.
  struct BackOn {
    Bed& bed;
    bool done = false;
    ~BackOn() {
      if (!done) bed.runtime->setLive(true);
    }
  } backOn{bed};
  Events expected = join(downs(kHeldCodes), ups(kHeldCodes));
  auto seen = withoutRepeats(bed.output->waitUntil(
      [&](const Events& e) { return withoutRepeats(e).size() >= expected.size(); }, 1s));
  // Let go only after the wait, so the ups in seen come from the switching off and not from the
  // physical release.
  bed.injector->key(kHeld.usage, false);
  if (!same(seen, expected)) return fail("after switching off: expected " + describe(expected) + ", saw " + describe(seen));
  std::int64_t released = seen.back().atNs - asked;
  if (seen.back().atNs - answered > 100'000'000)
    return fail("held keys released only " + ms(seen.back().atNs - answered) + " after the switch answered");

  // A plain keyboard again: its own node delivers to anyone. The keys go up
  // before the grab goes, so the first tap may still meet it.
  KeyReader spy(bed.keyboardNode);
  auto end = std::chrono::steady_clock::now() + 1s;
  Events plain;
  // Each round taps anew and waits up to 100 ms. Clearing first keeps events of two taps from
  // adding up to the 2 that count as one full tap.
  while (plain.size() < 2 && std::chrono::steady_clock::now() < end) {
    spy.clear();
    bed.tap(kPassThrough.usage);
    // (The keyboard's own node repeats a held key: its repeats are set aside.)
    plain = withoutRepeats(spy.waitUntil([](const Events& e) { return withoutRepeats(e).size() >= 2; }, 100ms));
  }
  if (plain.size() < 2) return fail("with the link off the keyboard's node stayed grabbed for 1 s");
  spy.clear();

  // On again with Q down: it goes up where it went down (the system).
  bed.injector->key(kPassThrough.usage, true);
  // Waits for the press to show on the node before the switch. Otherwise the link could come on
  // before the key is down, and the case under test would not arise.
  spy.waitUntil([](const Events& e) { return withoutRepeats(e).size() >= 1; }, 1s);
  // Set before the call, so that the destructor does not ask for the link a second time.
  backOn.done = true;
  if (!bed.runtime->setLive(true)) return fail("the live link could not be switched on");
  // Off ended the link's virtual keyboard; on makes a new one.
  bed.reopenOutput();
  // Gives a link that grabs while the key is down the time to do so; the release would then not
  // reach the spy, and the check below would fail.
  std::this_thread::sleep_for(300ms);
  bed.injector->key(kPassThrough.usage, false);
  auto up = withoutRepeats(spy.waitUntil([](const Events& e) { return withoutRepeats(e).size() >= 2; }, 1s));
  if (up.size() < 2 || up[1].code != kPassThroughCode || up[1].value != 0)
    return fail("the key held as the link came on was not released where it was pressed: " + describe(up));
  for (const KeyEvent& e : bed.output->events())
    if (e.code == kPassThroughCode) return fail("the virtual keyboard got half of a key held before the link came on: " + describe(bed.output->events()));
  if (bed.waitForwarding(3s) < 0) return fail("not held again after the link came back on");
  return pass("held keys released " + ms(released) + " after the switch was asked");
}

// The control is not let go here, so the ups can only be the runtime's answer to the vanished
// keyboard. The gadget stays unplugged at the end, which is the state replug starts from.
Outcome unplugMidPress(Bed& bed) {
  bed.output->clear();
  bed.injector->key(kChord.usage, true);
  auto down = bed.output->waitUntil([](const Events& e) { return e.size() >= kChordCodes.size(); }, 1s);
  if (!same(withoutRepeats(down), downs(kChordCodes)))
    return fail("the chord did not go down: " + describe(down));
  std::int64_t cut = monotonicNs();
  bed.gadget.unplug();
  Events expected = join(downs(kChordCodes), ups(kChordCodes));
  auto seen = withoutRepeats(bed.output->waitUntil(
      [&](const Events& e) { return withoutRepeats(e).size() >= expected.size(); }, 1s));
  if (!same(seen, expected)) return fail("after the unplug: expected " + describe(expected) + ", saw " + describe(seen));
  std::int64_t released = seen.back().atNs - cut;
  if (released > 500'000'000) return fail("held keys released only " + ms(released) + " after the unplug");
  // The host side notices the disconnect on its own time: the next plug
  // must not be mistaken for the keyboard still going away.
  if (!waitForNodeGone(bed.keyboardNode, 5s)) return fail("the kernel kept the keyboard's node after the unplug");
  return pass("all released " + ms(released) + " after the unplug");
}

Outcome replug(Bed& bed) {
  std::int64_t plugged = monotonicNs();
  bed.gadget.plug();
  std::string node = bed.waitKeyboard();
  if (node.empty()) return fail("the keyboard did not come back after the plug");
  // Splits the time in two: the part from the plug to here is only reported, while the 1 s limit
  // below counts from here.
  std::int64_t ready = monotonicNs();
  bed.injector->replugged();
  std::int64_t at = bed.waitForwarding(3s);
  if (at < 0) return fail("not held again within 3 s of udev announcing the keyboard (" + bed.runtime->grabState(bed.keyboardNode) + ")");
  // A plain reader of the keyboard sees nothing while the runtime holds it.
  KeyReader spy(node);
  bed.output->clear();
  bed.tap(kPassThrough.usage);
  Outcome o = expect(bed, {{kPassThroughCode, 1, 0}, {kPassThroughCode, 0, 0}}, 1s, "after the replug");
  if (o.kind != Outcome::Kind::pass) return o;
  // The tap has already come out of the virtual keyboard, so an empty spy shows that the grab kept
  // the key from other readers, not that no key was sent.
  if (!spy.events().empty()) return fail("another reader of the grabbed keyboard saw " + describe(spy.events()));
  if (!bed.runtime->alive()) return fail(bed.runtime->name() + " ended: " + bed.runtime->log());
  std::int64_t took = at - ready;
  if (took > 1'000'000'000) return fail("held again only " + ms(took) + " after udev announced the keyboard");
  return pass("held again " + ms(took) + " after udev announced the keyboard (" + ms(ready - plugged) +
              " from the plug to udev's announcement)");
}

// The firmware tools' own way of taking their lock.
int takeLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the scenario. The
  // returned descriptor carries the lock, which lasts until the caller closes it. A file that
  // cannot be opened and a lock already taken both give -1.
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool waitState(Bed& bed, const std::string& want, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (bed.runtime->grabState(bed.keyboardNode) != want) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Outcome firmwareLock(Bed& bed) {
  if (auto problem = holdTheChord(bed)) return fail(*problem);
  std::int64_t taken = monotonicNs();
  int lock = takeLock(bed.paths.lockFile);
  if (lock < 0) return fail("the bed could not take the upgrade lock");
  Events expected = join(downs(kHeldCodes), ups(kHeldCodes));
  auto seen = withoutRepeats(bed.output->waitUntil(
      [&](const Events& e) { return withoutRepeats(e).size() >= expected.size(); }, 1s));
  std::int64_t released = seen.empty() ? 0 : seen.back().atNs - taken;
  bool stateOk = waitState(bed, "firmware", 1s);
  bed.injector->key(kHeld.usage, false);
  // Opened without a grab while the lock is held: the tap must show here and not on the virtual
  // keyboard, which tells a runtime that let go from one that merely went quiet.
  KeyReader spy(bed.keyboardNode);
  bed.output->clear();
  bed.tap(kPassThrough.usage);
  std::this_thread::sleep_for(100ms);
  Events leaked = bed.output->events();
  Events spied = spy.events();
  close(lock);
  // The results are judged only now, so that a failure below returns with the lock closed and the
  // control up. This is also why released allows for an empty list above.
  if (!same(seen, expected)) return fail("with the lock taken: expected " + describe(expected) + ", saw " + describe(seen));
  if (!stateOk) return fail("the runtime does not say the firmware tool has the keyboard (" + bed.runtime->grabState(bed.keyboardNode) + ")");
  if (!leaked.empty()) return fail("a key pressed while the firmware tool holds the lock came out: " + describe(leaked));
  if (spied.size() < 2) return fail("the keyboard stayed grabbed while the firmware tool held the lock");
  std::int64_t freed = monotonicNs();
  std::int64_t at = bed.waitForwarding(3s);
  if (at < 0) return fail("not held again within 3 s of the lock's release (" + bed.runtime->grabState(bed.keyboardNode) + ")");
  if (at - freed > 1'000'000'000) return fail("held again only " + ms(at - freed) + " after the lock's release");
  return pass("keys released " + ms(released) + " after the lock, held again " + ms(at - freed) + " after its release");
}

Outcome secondGrabber(Bed& bed) {
  // The firmware tool makes the runtime let go; another program grabs the
  // keyboard in that moment; the runtime then finds it taken.
  int lock = takeLock(bed.paths.lockFile);
  if (lock < 0) return fail("the bed could not take the upgrade lock");
  if (!waitState(bed, "firmware", 1s)) {
    close(lock);
    return fail("the runtime did not let go for the firmware tool (" + bed.runtime->grabState(bed.keyboardNode) + ")");
  }
  // The order decides the outcome: the second reader grabs while the lock still keeps the runtime
  // away, and closing the lock then sends the runtime back to a keyboard already taken. With the
  // lock closed first, the runtime could win the race.
  auto other = std::make_unique<KeyReader>(bed.keyboardNode, true);
  close(lock);
  if (other->grabError() != 0) return fail("the second grabber could not grab the free keyboard");
  bool busy = waitState(bed, "busy", 2s);
  bed.output->clear();
  bed.tap(kPassThrough.usage);
  std::this_thread::sleep_for(100ms);
  Events leaked = bed.output->events();
  Events theirs = other->events();
  other.reset();
  if (!busy) return fail("the runtime does not report the other grabber (" + bed.runtime->grabState(bed.keyboardNode) + ")");
  if (!leaked.empty()) return fail("the runtime forwarded a key of a keyboard grabbed by another: " + describe(leaked));
  if (theirs.size() < 2) return fail("the second grabber did not get the keys");
  return pass("reported busy; the other grabber got the keys");
}

}  // namespace

const std::vector<Scenario>& scenarios() {
  // The order is part of the test. unplugMidPress leaves the gadget unplugged and replug plugs it
  // in again, so the two stay next to each other. secondGrabber returns without waiting for the
  // runtime to grab again, which fits its place at the end.
  static const std::vector<Scenario> table = {
      {"the page's live state", pageState},
      {"unbound keys pass through", unboundKeysPass},
      {"press gives the bound chord", chord},
      {"a held control holds its chord", heldControl},
      {"text", text},
      {"program with a delay", programWithDelay},
      {"a knob turn on the consumer node", knob},
      {"live link off and on again", liveOffAndOn},
      {"unplug mid-press releases every key", unplugMidPress},
      {"replug: held again within 1 s", replug},
      {"the firmware tool takes the keyboard", firmwareLock},
      {"a second grabber is reported", secondGrabber},
  };
  return table;
}

}  // namespace velto::vm

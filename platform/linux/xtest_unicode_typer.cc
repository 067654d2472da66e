/*
 * Types characters by putting their keysyms on spare keycodes and pressing those through XTest.
 * type() queues a job; advance() works on the front job, pressing one character per timer step,
 * and turns to bindAhead() when the next character has no slot. Binding takes several timed steps
 * that lead back into advance(); with the queue empty, an idle timer leads to unbindAll(). A
 * single timer_ carries the whole sequence, so scheduling one step replaces whatever was pending.
 * refreshSlots() brings slots_ in line with the server's mapping before new keysyms are chosen or
 * old ones removed.
 */
#include "platform/linux/xtest_unicode_typer.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/linux/xkb_stroke_finder.h"
#include "platform/linux/xtest_virtual_keyboard.h"

namespace velto::platform::linux_live {
namespace {

// Enough keycodes for a short phrase in one binding, few enough to leave
// spares for other programs that bind keysyms the same way.
constexpr std::size_t maxSlots = 10;

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<XTestUnicodeTyper> XTestUnicodeTyper::open(std::shared_ptr<XcbConnection> connection,
                                                           std::string& error, Timing timing) {
  if (!hasXTest(*connection, error)) return nullptr;
  std::unique_ptr<XTestUnicodeTyper> typer(new XTestUnicodeTyper(std::move(connection), timing));
  if (!typer->refreshSlots()) {
    error = "the X server's keyboard mapping has no spare keycode";
    return nullptr;
  }
  return typer;
}

XTestUnicodeTyper::XTestUnicodeTyper(std::shared_ptr<XcbConnection> connection, Timing timing)
    : connection_(std::move(connection)), timing_(timing) {
  const xcb_setup_t* setup = xcb_get_setup(connection_->get());
  minKeycode_ = setup->min_keycode;
  maxKeycode_ = setup->max_keycode;
}

XTestUnicodeTyper::~XTestUnicodeTyper() {
  // The timer goes first because its task holds a bare `this`. The shared set is cleared even when
  // unbindAll() gives up on a broken connection, so a keymap that outlives the typer finds no
  // keycode borrowed.
  if (timer_ != 0) connection_->loop().cancel(timer_);
  unbindAll();
  borrowed_->reset();
  xcb_flush(connection_->get());
}

bool XTestUnicodeTyper::borrowed(xkb_keycode_t keycode) const { return keycode < 256 && (*borrowed_)[keycode]; }

void XTestUnicodeTyper::noteBorrowed() {
  borrowed_->reset();
  for (const Slot& slot : slots_)
    if (slot.keysym != 0) borrowed_->set(slot.keycode);
}

void XTestUnicodeTyper::type(const std::u32string& text, std::function<void(bool ok)> done) {
  jobs_.push_back(Job{text, 0, std::move(done), true});
  // A first job goes on to schedule() and so replaces a pending idle timer: bindings left by the
  // previous text stay and can be pressed again at once.
  if (jobs_.size() > 1 && timer_ != 0) return;  // already on its way; this one follows
  schedule(std::chrono::milliseconds(0), [this] { advance(); });
}

void XTestUnicodeTyper::cancel() {
  jobs_.clear();
  if (timer_ != 0) connection_->loop().cancel(timer_);
  timer_ = 0;
  // What was bound stays a while: clients may still be reading the presses.
  schedule(timing_.idle, [this] { unbindAll(); });
}

void XTestUnicodeTyper::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  if (timer_ != 0) connection_->loop().cancel(timer_);
  timer_ = connection_->loop().postAfter(delay, [this, task = std::move(task)] {
    // Cleared before the task runs, because the task may schedule the next step; clearing
    // afterwards would lose that timer's id.
    timer_ = 0;
    task();
  });
}

XTestUnicodeTyper::Slot* XTestUnicodeTyper::slotFor(xkb_keysym_t keysym) {
  for (Slot& slot : slots_)
    if (slot.keysym == keysym) return &slot;
  return nullptr;
}

void XTestUnicodeTyper::advance() {
  while (!jobs_.empty()) {
    Job& job = jobs_.front();
    if (job.next >= job.text.size()) {
      // Answer only once the server has handled every press.
      bool ok = connection_->roundTrip() && job.ok;
      auto done = std::move(job.done);
      jobs_.pop_front();
      // Posted instead of called, so a callback that calls type() or cancel() does not change
      // jobs_ while this loop is working on it.
      if (done) connection_->loop().post([done = std::move(done), ok] { done(ok); });
      continue;
    }
    if (connection_->broken()) return failAll();
    xkb_keysym_t keysym = keysymForCharacter(job.text[job.next]);
    if (keysym == XKB_KEY_NoSymbol) {
      // A character without a keysym is skipped and the rest is still typed; only the final answer
      // turns false.
      job.ok = false;
      ++job.next;
      continue;
    }
    if (Slot* slot = slotFor(keysym)) {
      xcb_test_fake_input(connection_->get(), XCB_KEY_PRESS, slot->keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(connection_->get(), XCB_KEY_RELEASE, slot->keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(connection_->get());
      slot->lastPress = Clock::now();
      ++job.next;
      return schedule(timing_.step, [this] { advance(); });
    }
    // When bindAhead() returns true it has already scheduled the next call of advance(), directly
    // or after the settle delays, so nothing is scheduled here.
    if (!bindAhead(job)) return failAll();
    return;
  }
  schedule(timing_.idle, [this] { unbindAll(); });
}

bool XTestUnicodeTyper::bindAhead(const Job& job) {
  if (!refreshSlots()) return false;
  // The keysyms coming next, as many as there are slots.
  std::vector<xkb_keysym_t> wanted;
  // Repeats and characters without a keysym take no slot: with ten slots, 24 different characters
  // are bound in runs of ten, ten and four.
  for (std::size_t i = job.next; i < job.text.size() && wanted.size() < slots_.size(); ++i) {
    xkb_keysym_t keysym = keysymForCharacter(job.text[i]);
    if (keysym != XKB_KEY_NoSymbol && std::find(wanted.begin(), wanted.end(), keysym) == wanted.end())
      wanted.push_back(keysym);
  }
  std::set<xkb_keysym_t> keep(wanted.begin(), wanted.end());
  std::vector<Slot*> free;
  for (Slot& slot : slots_)
    if (!keep.count(slot.keysym)) free.push_back(&slot);
  // Unbound slots come first, then those whose last press lies furthest back, which keeps the wait
  // below short.
  std::sort(free.begin(), free.end(), [](const Slot* a, const Slot* b) {
    if ((a->keysym == 0) != (b->keysym == 0)) return a->keysym == 0;
    return a->lastPress < b->lastPress;
  });
  std::vector<std::pair<Slot*, xkb_keysym_t>> plan;
  const auto now = Clock::now();
  std::chrono::milliseconds wait{0};
  for (xkb_keysym_t keysym : wanted) {
    if (slotFor(keysym) != nullptr) continue;
    if (plan.size() == free.size()) break;
    Slot* slot = free[plan.size()];
    if (slot->keysym != 0) {
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot->lastPress);
      // The longest wait in the plan counts: with reuseAfter at 300 ms and planned slots last
      // pressed 24, 16 and 8 ms ago, the whole plan waits 292 ms.
      if (age < timing_.reuseAfter) wait = std::max(wait, timing_.reuseAfter - age);
    }
    plan.emplace_back(slot, keysym);
  }
  if (wait.count() > 0) {
    // Not yet: look again once the oldest press is old enough.
    schedule(wait, [this] { advance(); });
    return true;
  }
  // No slot takes its new keysym before this point, so a plan put off above leaves the old
  // bindings usable and is worked out afresh next time.
  std::vector<Slot*> rebound;
  for (auto [slot, keysym] : plan) {
    slot->keysym = keysym;
    rebound.push_back(slot);
  }
  // Marked before the server is told, so whoever sees the new mapping finds these keycodes already
  // borrowed.
  noteBorrowed();
  // The timer task gets keycodes and not Slot pointers, because refreshSlots() replaces the vector
  // the pointers lead into.
  std::vector<std::uint8_t> keycodes;
  for (Slot* slot : rebound) {
    bind(*slot);
    keycodes.push_back(slot->keycode);
  }
  if (!connection_->roundTrip()) return false;
  // A client that was reading its copy of the mapping while the change
  // went out keeps the old one; once it is done, the same change again
  // reaches it.
  schedule(timing_.settle, [this, keycodes] {
    for (Slot& slot : slots_)
      if (slot.keysym != 0 && std::find(keycodes.begin(), keycodes.end(), slot.keycode) != keycodes.end())
        bind(slot);
    if (!connection_->roundTrip()) return failAll();
    schedule(timing_.settle, [this] { advance(); });
  });
  return true;
}

void XTestUnicodeTyper::bind(const Slot& slot) {
  // The keysym on the first two levels, so a held Shift changes nothing.
  std::vector<xcb_keysym_t> row(perKeycode_, XCB_NO_SYMBOL);
  row[0] = slot.keysym;
  if (row.size() > 1) row[1] = slot.keysym;
  xcb_change_keyboard_mapping(connection_->get(), 1, slot.keycode, perKeycode_, row.data());
}

bool XTestUnicodeTyper::refreshSlots() {
  if (connection_->broken()) return false;
  const int count = maxKeycode_ - minKeycode_ + 1;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      connection_->get(), xcb_get_keyboard_mapping(connection_->get(), minKeycode_, static_cast<std::uint8_t>(count)),
      nullptr);
  connection_->handleQueuedSoon();
  if (reply == nullptr) return false;
  const int per = reply->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  auto row = [&](int keycode) { return keysyms + (keycode - minKeycode_) * per; };
  auto empty = [&](int keycode) {
    // A row that would run past the reply counts as taken, so nothing is read beyond its end: from
    // keycode 8 with 7 keysyms each, keycode 10 needs 21 entries.
    if ((keycode - minKeycode_ + 1) * per > length) return false;
    return std::all_of(row(keycode), row(keycode) + per, [](xcb_keysym_t k) { return k == XCB_NO_SYMBOL; });
  };
  // At least 1, so that bind() can always write row[0].
  perKeycode_ = static_cast<std::uint8_t>(std::max(per, 1));
  // Keep the slots that are still empty or still hold what was bound; a
  // keycode someone else has taken since (a new layout) is theirs.
  std::vector<Slot> kept;
  for (Slot slot : slots_) {
    if (empty(slot.keycode)) {
      slot.keysym = 0;
      kept.push_back(slot);
    } else if (slot.keysym != 0 && (slot.keycode - minKeycode_ + 1) * per <= length &&
               row(slot.keycode)[0] == slot.keysym) {
      kept.push_back(slot);
    }
  }
  for (int keycode = maxKeycode_; keycode >= minKeycode_ && kept.size() < maxSlots; --keycode) {
    bool known = std::any_of(kept.begin(), kept.end(), [&](const Slot& s) { return s.keycode == keycode; });
    if (!known && empty(keycode)) kept.push_back(Slot{static_cast<std::uint8_t>(keycode), 0, {}});
  }
  // Freed only now, since `keysyms` and both lambdas read from inside the reply.
  std::free(reply);
  slots_ = std::move(kept);
  noteBorrowed();
  return !slots_.empty();
}

void XTestUnicodeTyper::unbindAll() {
  // Only what still holds our keysym: a new layout may have taken a keycode.
  if (!refreshSlots()) return;
  std::vector<xcb_keysym_t> none(perKeycode_, XCB_NO_SYMBOL);
  for (Slot& slot : slots_) {
    if (slot.keysym == 0) continue;
    xcb_change_keyboard_mapping(connection_->get(), 1, slot.keycode, perKeycode_, none.data());
    slot.keysym = 0;
  }
  noteBorrowed();
  xcb_flush(connection_->get());
}

void XTestUnicodeTyper::failAll() {
  for (Job& job : jobs_)
    if (job.done) connection_->loop().post([done = std::move(job.done)] { done(false); });
  jobs_.clear();
}

}  // namespace velto::platform::linux_live

/*
 * Types text through a virtual keyboard whose keymap is replaced as the text requires. type()
 * queues a job and a timer drives advance(), which sends one character per step and calls upload()
 * when the current keymap lacks the next keysym. keymap_ mirrors what the compositor was last
 * sent, and a keysym's position in it gives the key code. Finished and failed jobs answer through
 * the main loop, never from inside advance().
 */
#include "platform/linux/wayland_unicode_typer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/wayland_typer_keymap.h"
#include "platform/linux/xkb_stroke_finder.h"
#include "platform/unique_fd.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace velto::platform::linux_live {
namespace {

// Wayland event times are milliseconds from an arbitrary start, so the cut to 32 bits, which wraps
// after about 49.7 days, is acceptable.
std::uint32_t now() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The keymap in an anonymous file the compositor maps.
UniqueFd keymapFile(const std::string& text) {
  // Sealing has to be allowed at creation, or the F_ADD_SEALS below would be refused.
  UniqueFd fd(memfd_create("velto-typer-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return UniqueFd();
  const char* data = text.c_str();
  std::size_t left = text.size() + 1;  // with its terminating NUL, as compositors send theirs
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t written = write(fd.get(), data, left);
    if (written <= 0) return UniqueFd();
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The compositor maps it; nobody may change it under its feet.
  fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace

std::unique_ptr<WaylandUnicodeTyper> WaylandUnicodeTyper::open(std::unique_ptr<WaylandConnection> connection,
                                                               std::string& error, Timing timing) {
  // Made first, so that each early return cleans up through the destructor, which accepts proxies
  // that are still null.
  std::unique_ptr<WaylandUnicodeTyper> typer(new WaylandUnicodeTyper(std::move(connection), timing));
  WaylandConnection& c = *typer->connection_;
  typer->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(c.bind(zwp_virtual_keyboard_manager_v1_interface, 1));
  if (typer->manager_ == nullptr) {
    error = "the Wayland compositor offers no virtual keyboard";
    return nullptr;
  }
  typer->seat_ = static_cast<wl_seat*>(c.bind(wl_seat_interface, 1));
  if (typer->seat_ == nullptr) {
    error = "the Wayland compositor has no seat";
    return nullptr;
  }
  typer->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(typer->manager_, typer->seat_);
  // A compositor that does not trust us answers with an error that ends the
  // connection.
  if (!c.roundTrip()) {
    error = "the Wayland compositor refused a virtual keyboard";
    return nullptr;
  }
  return typer;
}

// loop_ is read through the member, as the parameter has been moved from by then. This relies on
// connection_ being declared before loop_.
WaylandUnicodeTyper::WaylandUnicodeTyper(std::unique_ptr<WaylandConnection> connection, Timing timing)
    : connection_(std::move(connection)), timing_(timing), loop_(connection_->loop()) {}

// The timer's callback holds this, so it is cancelled first. The flush sends the destroy requests
// while the connection is still open.
WaylandUnicodeTyper::~WaylandUnicodeTyper() {
  if (timer_ != 0) loop_.cancel(timer_);
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(manager_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  connection_->flush();
}

void WaylandUnicodeTyper::type(const std::u32string& text, std::function<void(bool ok)> done) {
  jobs_.push_back(Job{text, 0, std::move(done), true});
  // With other jobs already queued a timer is pending or advance() is running, and either will
  // reach this one.
  if (jobs_.size() == 1) schedule(std::chrono::milliseconds(0));
}

void WaylandUnicodeTyper::cancel() {
  // keymap_ stays, because the compositor still has that keymap and the next text may be able to
  // use it.
  jobs_.clear();
  if (timer_ != 0) loop_.cancel(timer_);
  timer_ = 0;
}

void WaylandUnicodeTyper::schedule(std::chrono::milliseconds delay) {
  if (timer_ != 0) loop_.cancel(timer_);
  timer_ = loop_.postAfter(delay, [this] {
    // The timer has fired, so its id is cleared before advance() can schedule the next one.
    timer_ = 0;
    advance();
  });
}

void WaylandUnicodeTyper::advance() {
  while (!jobs_.empty()) {
    Job& job = jobs_.front();
    // An empty text comes straight here and still gets its answer.
    if (job.next >= job.text.size()) {
      // Answer once the compositor has handled every key.
      bool ok = connection_->roundTrip() && job.ok;
      auto done = std::move(job.done);
      jobs_.pop_front();
      // Posted and not called, since the callback may call type() or cancel() or destroy the typer
      // while this loop is using jobs_.
      if (done) loop_.post([done = std::move(done), ok] { done(ok); });
      continue;
    }
    if (connection_->broken()) return failAll();
    xkb_keysym_t keysym = keysymForCharacter(job.text[job.next]);
    if (keysym == XKB_KEY_NoSymbol) {
      // The character is skipped and the rest still typed, but the job will answer false.
      job.ok = false;
      ++job.next;
      continue;
    }
    auto found = std::find(keymap_.begin(), keymap_.end(), keysym);
    if (found == keymap_.end()) {
      if (!upload(job)) return failAll();
      // The next pass finds the keysym, as upload() starts with this very character.
      continue;
    }
    // For example, the keysym at index 2 is on Linux key code 3.
    const auto code = static_cast<std::uint32_t>(found - keymap_.begin()) + 1;
    zwp_virtual_keyboard_v1_key(keyboard_, now(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, now(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (!connection_->flush()) return failAll();
    ++job.next;
    return schedule(timing_.step);
  }
}

bool WaylandUnicodeTyper::upload(const Job& job) {
  // The keysyms coming next, as many as one keymap holds.
  std::vector<xkb_keysym_t> keysyms;
  // Repeats share a key: "aab" needs two keysyms, 'a' on code 1 and 'b' on code 2. A text with
  // more distinct keysyms than fit gets another upload when typing reaches one that is missing.
  for (std::size_t i = job.next; i < job.text.size() && keysyms.size() < typerKeymapCapacity; ++i) {
    xkb_keysym_t keysym = keysymForCharacter(job.text[i]);
    if (keysym != XKB_KEY_NoSymbol && std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end())
      keysyms.push_back(keysym);
  }
  const std::string text = typerKeymapText(keysyms);
  UniqueFd file = keymapFile(text);
  if (file.get() < 0) return false;
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(),
                                 static_cast<std::uint32_t>(text.size() + 1));
  // Clears modifiers, locks and group, so that the keysyms are read from the first and only level.
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  // Set after the keymap request is queued, so the codes advance() derives match the keymap that
  // precedes them in the stream.
  keymap_ = std::move(keysyms);
  return connection_->flush();
}

// Answers false for every queued job, since they share the connection that failed. With the queue
// empty, a later type() schedules afresh.
void WaylandUnicodeTyper::failAll() {
  for (Job& job : jobs_)
    if (job.done) loop_.post([done = std::move(job.done)] { done(false); });
  jobs_.clear();
}

}  // namespace velto::platform::linux_live

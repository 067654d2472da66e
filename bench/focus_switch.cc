// How long the keyboard takes to follow the application in front: a private
// X server with openbox, two windows the rules give different profiles, and
// the X11 focus source with the rules on a loop thread of its own, as the
// service runs them. Each sample runs from the activation request (what a
// click or Alt+Tab makes the window manager do) to the new profile chosen.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "live/profile_rules.h"
#include "platform/linux/focus/testing/desktop_session.h"
#include "platform/linux/focus/testing/x_windows.h"
#include "platform/linux/focus/x11_focus_source.h"
#include "platform/linux/poll_main_loop.h"
#include "tests/recovery/private_display.h"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

// Handed from the loop thread to the main thread: the focus callback writes profile and at
// together under mutex, and main reads them only while holding it.
struct Chosen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string profile;
  Clock::time_point at;
};

}  // namespace

int main() {
  velto::testing::PrivateDisplay display(velto::testing::PrivateDisplay::Lifetime::untilDropped);
  pid_t wm = platform::linux_focus::testing::spawnDetached(
      {"openbox", "--sm-disable"}, {"PATH=" + velto::testing::searchPath(), "DISPLAY=" + display.name()});
  // Gives openbox time to manage the display before windows are opened and activated on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  platform::linux_focus::testing::Windows windows(display.name());
  xcb_window_t terminal = windows.open("xterm", "XTerm", "shell");
  xcb_window_t editor = windows.open("code", "Code", "main.cc");

  Chosen chosen;
  auto loop = platform::newPollMainLoop();
  std::thread thread([&] { loop->run(); });
  std::unique_ptr<platform::FocusSource> source;
  std::promise<bool> started;
  // The source is created and started on the loop's own thread. The promise carries the outcome
  // back, and a null source counts as false because start is then not called.
  loop->post([&] {
    source = platform::linux_focus::newX11FocusSource(*loop, display.name().c_str());
    std::string error;
    started.set_value(source && source->start(
                                    [&](const platform::FocusedApp& app) {
                                      auto choice = live::chooseProfile(live::defaultProfileRules(), app);
                                      std::lock_guard lock(chosen.mutex);
                                      chosen.profile = choice.profile;
                                      // Stamped inside the callback, so the time main takes to
                                      // wake is not part of the sample.
                                      chosen.at = Clock::now();
                                      chosen.changed.notify_all();
                                    },
                                    error));
  });
  if (!started.get_future().get()) {
    std::fprintf(stderr, "focus_switch: the X11 focus source did not start\n");
    return 1;
  }

  std::vector<double> samples;
  for (int i = 0; i < 60; ++i) {
    // Alternating targets make each activation a real change of profile: even rounds expect
    // coding, odd ones terminal.
    bool toEditor = i % 2 == 0;
    const std::string want = toEditor ? "coding" : "terminal";
    auto t0 = Clock::now();
    windows.activate(toEditor ? editor : terminal);
    std::unique_lock lock(chosen.mutex);
    // The predicate tests the stored profile, so a callback that ran before this wait began is
    // still seen.
    if (!chosen.changed.wait_for(lock, std::chrono::seconds(5), [&] { return chosen.profile == want; })) {
      std::fprintf(stderr, "focus_switch: switch %d never chose %s\n", i, want.c_str());
      // A switch that times out is reported and left out of the figures.
      continue;
    }
    // The first switch to each window is a warm-up, which leaves at most 58 samples.
    if (i >= 2) samples.push_back(std::chrono::duration<double, std::milli>(chosen.at - t0).count());
  }
  std::promise<void> gone;
  // The source is destroyed on the thread that started it, and main waits for that before quitting
  // the loop that has to run this task.
  loop->post([&] {
    source.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  loop->quit();
  thread.join();
  kill(wm, SIGTERM);
  velto::testing::waitFor(wm, std::chrono::seconds(5));

  // With no samples, size() - 1 below would wrap around and the index would be out of range.
  if (samples.empty()) return 1;
  std::sort(samples.begin(), samples.end());
  // With 58 samples, 0.5 picks index 29 and 0.99 picks 57, the slowest switch.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  std::printf("focus switch to profile chosen (X11, openbox), %zu switches: median %.2f ms, p99 %.2f ms (goal: median <= 50 ms)\n",
              samples.size(), at(0.5), at(0.99));
  return 0;
}

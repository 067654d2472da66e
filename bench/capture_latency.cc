// How long a key takes from the X server to the settings page: the real
// app on a private X server, a scripted page that logs each chord it is
// given, and keys typed through XTest while the app holds the keyboard.
// The page's own way back to this program (a request to the page server)
// is measured alone too, so what the app adds can be told apart; the
// recorder's share is its time for the same events, measured in-process.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "desktop/capture/shortcut_recording.h"
#include "tests/desktop/app_harness.h"
#include "tests/desktop/x_client.h"

namespace {

using namespace std::chrono_literals;
using namespace velto::testing;
using Clock = std::chrono::steady_clock;

const char* const page = R"(<!doctype html><html><body><script>
const log = (entry) => fetch('/log', {method: 'POST', body: JSON.stringify(entry)});
window.veltoMenuChord = (value, session, source) => log({call: 'chord', value, session, source});
window.veltoFnStatus = () => {};
window.veltoCaptureStatus = (status, session) => log({call: 'status', status, session});
(async () => {
  for (;;) {
    const command = await (await fetch('/command')).json();
    if (command.post) window.webkit.messageHandlers.recordShortcut.postMessage(command.post);
    if (command.echo) log({call: 'echo', echo: command.echo});
  }
})();
log({call: 'loaded'});
</script></body></html>)";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

// The recorder's time for Ctrl down, K down, K up, Ctrl up.
double recorderMicroseconds() {
  using velto::platform::KeyEvent;
  const KeyEvent events[] = {{.type = KeyEvent::flagsChanged, .keyCode = 59, .modifierFlags = 0x40001},
                             {.type = KeyEvent::keyDown, .keyCode = 40, .modifierFlags = 0x40001},
                             {.type = KeyEvent::keyUp, .keyCode = 40, .modifierFlags = 0x40001},
                             {.type = KeyEvent::flagsChanged, .keyCode = 59}};
  constexpr int rounds = 200000;
  auto start = Clock::now();
  std::size_t chords = 0;
  for (int i = 0; i < rounds; ++i) {
    velto::capture::ShortcutRecording recorder;
    for (const KeyEvent& e : events) chords += recorder.accept(e).kind() == velto::capture::Delivery::Kind::chord;
  }
  auto elapsed = Clock::now() - start;
  if (chords != rounds) std::fprintf(stderr, "recorder gave %zu chords\n", chords);
  return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

}  // namespace

int main() {
  constexpr int samples = 60;
  PageServer server{{{"/", page}}};
  PrivateDisplay display;
  AppBundle bundle;
  bundle.scriptedService("echo '" + server.entryLine() + "'\nexec sleep 600");
  auto app = bundle.launch({}, display.name(), false);
  XClient keyboard(display.name());
  if (!server.awaitLog("\"loaded\"", 60s)) {
    std::fprintf(stderr, "the page did not load\n%s", bundle.err().c_str());
    return 1;
  }
  std::vector<double> keyToPage, pageToHere;
  for (int session = 1; session <= samples; ++session) {
    const std::string s = std::to_string(session);
    server.command("{\"post\":{\"session\":" + s + ",\"active\":true}}");
    if (!server.awaitLog("\"status\":\"ready\",\"session\":" + s + "}", 20s)) {
      std::fprintf(stderr, "capture did not start for session %s\n", s.c_str());
      return 1;
    }
    auto typed = Clock::now();
    keyboard.chord({KEY_LEFTCTRL, KEY_K});
    if (!server.awaitLog("\"value\":\"Ctrl+K\",\"session\":" + s + ",", 20s)) {
      std::fprintf(stderr, "no chord for session %s\n", s.c_str());
      return 1;
    }
    keyToPage.push_back(milliseconds(Clock::now() - typed));
    auto asked = Clock::now();
    server.command("{\"echo\":" + s + "}");
    server.awaitLog("\"echo\":" + s + "}", 20s);
    pageToHere.push_back(milliseconds(Clock::now() - asked));
  }
  auto total = figures(keyToPage);
  auto path = figures(pageToHere);
  double recorder = recorderMicroseconds();
  std::printf("key typed -> chord in the page: median %.2f ms, p99 %.2f ms (%d keys)\n", total.median, total.p99,
              samples);
  std::printf("the page's log request alone (a command and its echo): median %.2f ms, p99 %.2f ms\n", path.median,
              path.p99);
  std::printf("recorder for the four events of Ctrl+K: %.3f us, %.5f%% of the median\n", recorder,
              100 * recorder / 1000 / total.median);
  return 0;
}

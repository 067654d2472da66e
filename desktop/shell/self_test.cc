// The interface self-test's driver: it evaluates the check script in the
// page again and again, presses keys natively when the script asks, and
// ends the process with the verdict.
#include <chrono>
#include <iostream>

#include "desktop/shell/interface_check_script.h"
#include "desktop/shell/r63_shell.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;

constexpr int lastCheckAttempt = 64;
constexpr auto checkInterval = 300ms;
constexpr int lastReadinessAttempt = 44;
constexpr auto readinessInterval = 20ms;
constexpr auto afterKeyDelay = 100ms;
// The service's page is small and local: it loads in a second or two, and
// an evaluation answers at once. These only end a page that never does
// (a request never answered, a body or an image that stalls, a script that
// spins), which would otherwise leave the test without a verdict.
constexpr auto pageLoadLimit = 20s;
constexpr auto evaluationLimit = 10s;
const char* const unfinishedPageMessage = "本地设置页未完成加载。";

const char* const readinessExpression = "document.querySelector('#editor').open && captureStatus === 'local'";

// The check script is one function expression; the window-key flag is its
// argument.
std::string checkScript(bool windowKey) {
  return "(" + std::string(interfaceCheckScript) + ")(" + (windowKey ? "true" : "false") + ")";
}

const std::string* stringMember(const std::optional<nlohmann::json>& result, const char* name) {
  if (!result || !result->is_object()) return nullptr;
  auto found = result->find(name);
  return found != result->end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool isReceipt(const std::optional<nlohmann::json>& result) {
  if (!result || !result->is_object()) return false;
  auto ok = result->find("ok");
  const std::string* lcd = stringMember(result, "lcd");
  return ok != result->end() && *ok == true && lcd && (*lcd == "wasm" || *lcd == "javascript");
}

// The native presses: Q down and up, or Fn pressed and released as flag
// changes of the Function key.
std::vector<KeyEvent> testKeyEvents(const std::string& key) {
  if (key == "Q") return {{.type = KeyEvent::keyDown, .keyCode = 12}, {.type = KeyEvent::keyUp, .keyCode = 12}};
  return {{.type = KeyEvent::flagsChanged, .keyCode = 63, .modifierFlags = platform::modifier_flag::function},
          {.type = KeyEvent::flagsChanged, .keyCode = 63}};
}

}  // namespace

void R63Shell::checkRenderedSettings(int attempt) {
  const char* config = process_.environment("R63_TEST_CONFIG");
  if (!config || !*config) {
    failure("界面自检需要隔离的测试配置。");
    return;
  }
  const bool windowKey = process_.hasArgument("--test-window-fn");
  evaluateForTest(checkScript(windowKey), [this, alive = weak(), attempt,
                                           windowKey](std::optional<nlohmann::json> result) {
    // Chains of earlier pages run beside the newest one; once any of them
    // has ended the test, the others' answers change nothing.
    if (!alive.lock() || quitting) return;
    if (const std::string* error = stringMember(result, "testError")) {
      std::cerr << *error << '\n' << std::flush;
      failure("窗口录入自检失败。");
    } else if (const std::string* key = stringMember(result, "postTestKey")) {
      if (!windowKey || (*key != "Q" && *key != "Fn")) {
        failure("未知的窗口自测。");
        return;
      }
      window->setAlphaValue(0.01);
      window->setIgnoresMouseEvents(true);
      window->makeKeyAndOrderFront();
      window->focusContent();
      app_.activateIgnoringOtherApps();
      testWindowKey(*key, 0, [this, attempt] { checkRenderedSettings(attempt + 1); });
    } else if (isReceipt(result)) {
      (*result)["ui"] = true;
      // A receipt with text that is not UTF-8 has no JSON form; the test
      // then ends as a failure.
      try {
        writeVerdict(result->dump());
      } catch (const nlohmann::json::exception&) {
      }
      terminate();
    } else if (attempt > lastCheckAttempt) {
      failure(unfinishedPageMessage);
    } else {
      loop_.postAfter(checkInterval, [this, alive = weak(), attempt] {
        if (alive.lock()) checkRenderedSettings(attempt + 1);
      });
    }
  });
}

void R63Shell::testWindowKey(const std::string& key, int attempt, std::function<void()> done) {
  if (!process_.checkingUI || !process_.hasArgument("--test-window-fn")) return;
  evaluateForTest(readinessExpression, [this, alive = weak(), key, attempt,
                                        done = std::move(done)](std::optional<nlohmann::json> result) {
    if (!alive.lock()) return;
    const bool ready = app_.isActive() && window->isKey() && recordMonitor && result == nlohmann::json(true);
    if (ready) {
      postTestKey(key, done);
    } else if (attempt <= lastReadinessAttempt) {
      loop_.postAfter(readinessInterval, [this, alive = weak(), key, attempt, done] {
        if (alive.lock()) testWindowKey(key, attempt + 1, done);
      });
    } else {
      hideForTest();
      failure("未能激活隔离录入窗口。");
    }
  });
}

void R63Shell::postTestKey(const std::string& key, std::function<void()> done) {
  for (const KeyEvent& event : testKeyEvents(key)) {
    if (!window->postKeyEvent(event)) {
      failure("无法创建测试事件。");
      return;
    }
  }
  loop_.postAfter(afterKeyDelay, [this, alive = weak(), key, done = std::move(done)] {
    if (!alive.lock()) return;
    if (key == "Fn") hideForTest();
    done();
  });
}

void R63Shell::writeVerdict(const std::string& line) {
  if (verdictWritten_) return;
  verdictWritten_ = true;
  writeLine_(line);
}

void R63Shell::armLoadDeadline() {
  if (!process_.checkingUI || !entry) return;
  const std::uint64_t load = ++loadGeneration_;
  loadPending_ = true;
  loop_.postAfter(pageLoadLimit, [this, alive = weak(), load] {
    if (alive.lock() && !quitting && load == loadGeneration_ && loadPending_) failure(unfinishedPageMessage);
  });
}

void R63Shell::evaluateForTest(const std::string& script, std::function<void(std::optional<nlohmann::json>)> done) {
  auto answered = std::make_shared<bool>(false);
  loop_.postAfter(evaluationLimit, [this, alive = weak(), answered] {
    if (alive.lock() && !quitting && !*answered) failure(unfinishedPageMessage);
  });
  web->evaluateJavaScript(script, [answered, done = std::move(done)](std::optional<nlohmann::json> result) {
    *answered = true;
    done(std::move(result));
  });
}

void R63Shell::hideForTest() {
  window->orderOut();
  app_.hide();
}

}  // namespace velto::shell

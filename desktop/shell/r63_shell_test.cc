/*
 * Runs the shell against test doubles for the launcher, main loop, application, window and web
 * view, then checks what it asked of them. A typical test calls start(), lets the service write
 * its first line, and calls awaitLine() so that the shell has acted on it before anything is
 * checked. Time passes through loop_.advance(), so the start-up limit is reached without real
 * waiting. Anything that shapes start-up, such as a failing launch or the configuration folder,
 * has to be set before start().
 */
#include "desktop/shell/r63_shell.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/testing/shell_fixture.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using testing::ShellTest;

const std::string goodLine = ShellTest::goodLine;
// The expected messages are spelled out here, so a change of wording in the shell has to be
// repeated in this list. This one covers both a refused line and output that ends without a line.
const std::string badEntry = "后台服务未能打开本地设置页。";
const std::string timedOut = "后台服务启动超时。请退出后重新打开。";
// Expected for a nonzero status such as 3 and for a death by signal, whether or not the page
// address had been accepted before.
const std::string exited = "后台服务已退出。请重新打开桌面助手。";
const std::string settingsInUse =
    "另一个 Velto 正在使用同一份设置（在本会话或同一用户的另一个会话中）。请先退出它，再打开这一个。";
const std::string notLaunched = "无法启动应用内的后台服务。请重新解压完整的下载包。";

TEST_F(ShellTest, StartsTheServiceWithItsThreeArgumentsAndShowsThePlaceholder) {
  start();
  ASSERT_EQ(launcher_.launches.size(), 1u);
  EXPECT_EQ(launcher_.launches[0].first, "/opt/Velto.app/Contents/Helpers/velto-core");
  // The shell runs inside the test process, so the parent it names to the service is the test's
  // own process id.
  EXPECT_EQ(launcher_.launches[0].second,
            (std::vector<std::string>{"--shell", "--parent", std::to_string(getpid())}));
  EXPECT_EQ(app_.handlerName, "recordShortcut");
  EXPECT_EQ(app_.web.loads, std::vector<std::string>{placeholderPage});
  EXPECT_EQ(app_.window.settings.width, 940);
  EXPECT_EQ(app_.window.settings.minHeight, 240);
  EXPECT_EQ(app_.window.settings.autosaveName, "R63DesktopSettings");
  EXPECT_TRUE(app_.window.visible);
  EXPECT_EQ(app_.statusTitle, "Velto");

  serviceWrites(goodLine);
  // The service's output is read on another thread and posted back through the loop; checking
  // entry without this wait would race with that reader.
  awaitLine();
  ASSERT_TRUE(shell_->entry);
  EXPECT_EQ(app_.web.loads.back(), "http://127.0.0.1:8080/#token=0123456789abcdef");
  EXPECT_EQ(app_.web.lastTimeout, 60);
  // One second past the 30 second start-up limit that the timeout cases below run into: an
  // accepted line must have ended that watch.
  loop_.advance(31s);
  EXPECT_TRUE(app_.alerts.empty());
  EXPECT_FALSE(shell_->quitting);
}

TEST_F(ShellTest, LaunchModesDecideWhetherTheWindowIsShown) {
  struct Case {
    std::vector<std::string> args;
    const char* noHardware;
    bool checkingUI;
  };
  // The flag may stand anywhere among the arguments, but it counts only together with the exact
  // value "1". Unset, "true" and empty all leave the normal mode on, and so does the variable
  // without the flag.
  const Case cases[] = {
      {{}, nullptr, false},
      {{"--ui-test"}, "1", true},
      {{"x", "--ui-test"}, "1", true},
      {{"--ui-test"}, nullptr, false},
      {{"--ui-test"}, "true", false},
      {{"--ui-test"}, "", false},
      {{}, "1", false},
  };
  for (const auto& c : cases) {
    // The lambda refers to c and is kept in process.environment, so process must not outlive this
    // iteration.
    auto process = processValues(c.args, [&](const char*) { return c.noHardware; }, "/b.app");
    EXPECT_EQ(process.checkingUI, c.checkingUI) << ::testing::PrintToString(c.args);
  }
  // The window is created in this mode too, just not shown, which is why the menu action below has
  // something to show.
  start({"--background"});
  EXPECT_FALSE(app_.window.visible);
  app_.statusHandler("showWindow");
  EXPECT_TRUE(app_.window.visible);
  app_.window.orderOut();
  // Hidden and miniaturized together, so that reopening has to undo both. The argument passed to
  // the reopen call is ignored by the shell.
  app_.window.miniaturized = true;
  EXPECT_TRUE(shell_->applicationShouldHandleReopen(false));
  EXPECT_TRUE(app_.window.visible);
  EXPECT_FALSE(app_.window.miniaturized);
  EXPECT_FALSE(shell_->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(ShellTest, PassThroughAnswersTheServiceStatus) {
  start();
  // The first value tells a normal exit from a death by signal, the second is the exit status or
  // the signal number. The pass-through hands on the second in either case, so {false, 9} gives 9.
  launcher_.exitStatus = {true, 3};
  EXPECT_EQ(runServiceSelfTest(process_, launcher_), 3);
  EXPECT_EQ(launcher_.launches.back().second, std::vector<std::string>{"--self-test"});
  launcher_.exitStatus = {false, 9};
  EXPECT_EQ(runServiceSelfTest(process_, launcher_), 9);
  launcher_.failLaunch = true;
  EXPECT_EQ(runServiceSelfTest(process_, launcher_), 1);
}

// Whichever of line, timeout and exit comes first decides; the rest is
// silent.
enum class Event { goodLine, badLine, endOfFile, timeout, exit0, exit3, exitSettingsInUse, killed };

// Plays each sequence in order and then compares the full list of alerts, so a second report fails
// a case just as a missing one does.
TEST_F(ShellTest, FailureIsReportedOnceWhicheverComesFirst) {
  struct Case {
    std::vector<Event> events;
    std::optional<std::string> alert;  // none: a quiet quit, or still running
    // Looked at only in cases without an alert; the others are expected to be quitting once their
    // alert is dismissed.
    bool quits;
  };
  // Order matters even for the same two events: end of output and then status 0 is a bad entry,
  // and the clean exit does not take that back, while status 0 and then end of output is a quiet
  // quit.
  const Case cases[] = {
      {{Event::badLine, Event::exit3, Event::timeout}, badEntry, false},
      {{Event::exit3, Event::endOfFile, Event::timeout}, exited, false},
      {{Event::killed, Event::endOfFile}, exited, false},
      {{Event::timeout, Event::goodLine, Event::exit3}, timedOut, false},
      {{Event::endOfFile, Event::exit0}, badEntry, false},
      {{Event::exit0, Event::endOfFile}, std::nullopt, true},
      {{Event::goodLine, Event::exit0, Event::timeout}, std::nullopt, true},
      {{Event::goodLine, Event::timeout}, std::nullopt, false},
      {{Event::goodLine, Event::exit3, Event::timeout}, exited, false},
      {{Event::exitSettingsInUse, Event::endOfFile, Event::timeout}, settingsInUse, false},
  };
  // Each case runs in a fresh application.
  for (const auto& c : cases) {
    // The distance from the start of the array is the index of the case, printed when a check
    // fails.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    testing::ShellHarness h;
    h.start();
    for (Event event : c.events) {
      switch (event) {
        case Event::goodLine:
          h.serviceWrites(goodLine);
          h.awaitLine();
          break;
        case Event::badLine:
          // The token abcdef has six characters, one fewer than the seven an entry needs; the rest
          // of the address is valid.
          h.serviceWrites("http://127.0.0.1:8080/#token=abcdef\n");
          h.awaitLine();
          break;
        case Event::endOfFile:
          // End of file also ends the reader's wait, with no bytes read, so there is a result to
          // await here as well.
          h.serviceClosesOutput();
          h.awaitLine();
          break;
        case Event::timeout:
          h.loop_.advance(30s);
          break;
        case Event::exit0:
          h.serviceExits({true, 0});
          break;
        case Event::exit3:
          h.serviceExits({true, 3});
          break;
        case Event::exitSettingsInUse:
          // Status 4 has a message of its own, unlike status 3, which gets the general one for a
          // service that has exited.
          h.serviceExits({true, 4});
          break;
        case Event::killed:
          h.serviceExits({false, 9});
          break;
      }
    }
    EXPECT_EQ(h.alertMessages(), c.alert ? std::vector<std::string>{*c.alert} : std::vector<std::string>{});
    if (c.alert) {
      EXPECT_EQ(h.app_.alerts[0].title, "Velto");
      EXPECT_EQ(h.app_.alerts[0].button, "退出");
      h.app_.dismissAlert();
      EXPECT_TRUE(h.shell_->quitting);
      EXPECT_EQ(h.shell_->exitCode(), 1);
    } else {
      // Separates a quiet quit from a shell that is still running, as after a good line followed
      // by the timeout.
      EXPECT_EQ(h.shell_->quitting, c.quits);
      EXPECT_EQ(h.shell_->exitCode(), 0);
    }
  }
}

TEST_F(ShellTest, InterfaceSelfTestPrintsTheVerdictInsteadOfAnAlert) {
  start({"--ui-test"}, "1");
  EXPECT_FALSE(app_.window.visible);
  serviceWrites("garbage\n");
  awaitLine();
  // The line above was already refused; this exit and the timeout after it are further reasons to
  // fail, and must add neither a second verdict nor an alert.
  serviceExits({true, 3});
  loop_.advance(30s);
  EXPECT_TRUE(app_.alerts.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"{\"ui\":false}"});
  EXPECT_TRUE(shell_->quitting);
}

TEST_F(ShellTest, LaunchFailureIsReportedAndNothingElseIsArmed) {
  // Has to come before start(), which launches the service.
  launcher_.failLaunch = true;
  start();
  EXPECT_EQ(alertMessages(), std::vector<std::string>{notLaunched});
  // Had the start-up limit been armed despite the failed launch, it would raise a second alert
  // here.
  loop_.advance(31s);
  EXPECT_EQ(app_.alerts.size(), 1u);
}

TEST_F(ShellTest, QuittingSendsOneSigtermAndTheResultingExitIsNotReported) {
  start();
  serviceWrites(goodLine);
  awaitLine();
  // Three requests to quit by three routes. The first sets terminated_ and the others return at
  // once, so the service's process id is recorded once.
  app_.menuHandler("terminate:");
  app_.statusHandler("terminate:");
  shell_->terminate();
  EXPECT_EQ(launcher_.terminated, std::vector<pid_t>{launcher_.pid});
  // Signal 15 is the SIGTERM just sent. A death by signal is otherwise reported as a failure, but
  // quitting is already set by now.
  serviceExits({false, 15});
  EXPECT_TRUE(app_.alerts.empty());
  EXPECT_EQ(shell_->exitCode(), 0);
}

TEST_F(ShellTest, NavigationAndFileRequestsFollowTheEntry) {
  start();
  auto& delegate = *app_.webDelegate;
  EXPECT_TRUE(delegate.decidePolicyForNavigation("about:blank"));
  EXPECT_FALSE(delegate.decidePolicyForNavigation("http://127.0.0.1:8080/"));
  // A value no answer would contain, so that an empty answer can be told from a callback that was
  // never called.
  std::vector<std::string> answer{"unset"};
  // Before the entry is known there is no page to trust with files: the request is answered with
  // an empty list at once and no panel opens.
  delegate.runOpenPanel({true, "http", "127.0.0.1", 8080}, [&](std::vector<std::string> files) { answer = files; });
  EXPECT_TRUE(answer.empty());
  EXPECT_TRUE(app_.web.panels.empty());

  serviceWrites(goodLine);
  awaitLine();
  // The same address was refused above. It passes now although it lacks the entry's token, so the
  // whole URL is not what is compared.
  EXPECT_TRUE(delegate.decidePolicyForNavigation("http://127.0.0.1:8080/"));
  answer = {"unset"};
  delegate.runOpenPanel({true, "http", "127.0.0.1", 8080}, [&](std::vector<std::string> files) { answer = files; });
  ASSERT_EQ(app_.web.panels.size(), 1u);
  EXPECT_EQ(app_.web.panels[0].acceptLabel, "导入");
  EXPECT_EQ(app_.web.panels[0].mimeType, "application/json");
  app_.web.pendingPanel({"/home/u/program.json"});
  EXPECT_EQ(answer, std::vector<std::string>{"/home/u/program.json"});
}

TEST_F(ShellTest, TheStatusMenuOpensTheWindowTheHelpAndSwitchesStartAtLogin) {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "velto-shell-XXXXXX").string();
  // mkdtemp replaces the X characters inside folder itself. The path is set before start(),
  // because start-up reads the autostart state for the check marks.
  configHome_ = mkdtemp(folder.data());
  start({"--background"});
  std::vector<std::string> titles;
  for (const auto& item : app_.statusMenu.items) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"打开设置", "登录时启动", "帮助", "", "退出 Velto"}));
  EXPECT_EQ(app_.statusMenu.items[1].checked, false);

  app_.statusHandler(app_.statusMenu.items[1].action);
  const fs::path entry = fs::path(configHome_) / "autostart" / "com.r63.desktop.ai.desktop";
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(app_.statusMenu.items[1].checked, true);
  app_.statusHandler(app_.statusMenu.items[1].action);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(app_.statusMenu.items[1].checked, false);
  // A folder in the entry's place is left alone; the mark stays off.
  fs::create_directories(entry);
  app_.statusHandler(app_.statusMenu.items[1].action);
  EXPECT_TRUE(fs::is_directory(entry));
  // toggleStartAtLogin() reads the state again after the attempt, so a change that failed does not
  // leave the mark on.
  EXPECT_EQ(app_.statusMenu.items[1].checked, false);

  app_.statusHandler(app_.statusMenu.items[2].action);
  EXPECT_EQ(app_.opened, std::vector<std::string>{"file:///opt/Velto.app/Contents/Resources/help/index.html"});
  fs::remove_all(configHome_);
}

TEST_F(ShellTest, TheWindowMenuAndThePageSwitchStartAtLoginAsTheStatusMenuDoes) {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "velto-shell-XXXXXX").string();
  configHome_ = mkdtemp(folder.data());
  start();
  const fs::path entry = fs::path(configHome_) / "autostart" / "com.r63.desktop.ai.desktop";
  ASSERT_FALSE(app_.mainMenu.empty());
  // A reference into the application's menu, so the later checks see the marks as they change.
  auto& appMenu = app_.mainMenu[0].items;
  std::vector<std::string> titles;
  for (const auto& item : appMenu) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"登录时启动", "帮助", "关闭设置窗口", "退出 Velto"}));
  EXPECT_EQ(appMenu[0].checked, false);

  app_.menuHandler(appMenu[0].action);
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(appMenu[0].checked, true);
  // Both menu items carry the same action, so the one setChecked() call marks them together.
  EXPECT_EQ(app_.statusMenu.items[1].checked, true);
  // Before the page is there, Help goes to the desktop's handler.
  app_.menuHandler(appMenu[1].action);
  EXPECT_EQ(app_.opened, std::vector<std::string>{"file:///opt/Velto.app/Contents/Resources/help/index.html"});

  serviceWrites(goodLine);
  awaitLine();
  // The page asks (null) and sets (a boolean); each answer is the state.
  const std::pair<nlohmann::json, bool> asks[] = {{nullptr, true}, {false, false}, {false, false}, {true, true}};
  // The menu click above left the entry in place. Null only reads that state, false removes the
  // entry, the second false keeps it removed where a toggle would bring it back, and true writes
  // it again.
  for (const auto& [ask, state] : asks) {
    app_.web.calls.clear();
    post({{"session", 0}, {"startAtLogin", ask}});
    EXPECT_EQ(fs::is_regular_file(entry), state) << ask;
    ASSERT_EQ(app_.web.calls.size(), 1u) << ask;
    EXPECT_EQ(app_.web.calls[0].first, "window.veltoStartAtLogin?.(enabled)");
    EXPECT_EQ(app_.web.calls[0].second["enabled"], state);
    EXPECT_EQ(appMenu[0].checked, state);
  }
  // Only the service's page is heard.
  app_.web.calls.clear();
  // Port 9 instead of the entry's 8080. The entry is on at this point, so an obeyed message would
  // show as a missing file.
  post({{"session", 0}, {"startAtLogin", false}}, "http://127.0.0.1:9/");
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_TRUE(app_.web.calls.empty());

  // Then inside the page, in the window.
  app_.window.orderOut();
  app_.menuHandler(appMenu[1].action);
  EXPECT_TRUE(app_.window.visible);
  ASSERT_EQ(app_.web.calls.size(), 1u);
  EXPECT_EQ(app_.web.calls[0].first, "window.veltoShowHelp?.()");
  // Still the one address opened before the page was there.
  EXPECT_EQ(app_.opened.size(), 1u);
  fs::remove_all(configHome_);
}

TEST_F(ShellTest, AFailedLoadShowsThePlaceholderAgain) {
  start();
  serviceWrites(goodLine);
  awaitLine();
  ASSERT_EQ(app_.web.loads.size(), 2u);
  app_.webDelegate->didFailNavigation("http://127.0.0.1:8080/#token=0123456789abcdef");
  loop_.runDue();
  EXPECT_EQ(app_.web.loads.back(), placeholderPage);
  // The placeholder itself is never loaded again on its own failure.
  app_.webDelegate->didFailNavigation("about:blank");
  loop_.runDue();
  // Placeholder, service page, placeholder: a fourth load would mean that a failing placeholder
  // could reload itself without end.
  EXPECT_EQ(app_.web.loads.size(), 3u);
}

TEST_F(ShellTest, ClearingTheCaptureStateTellsThePageCaptureStopped) {
  start();
  // Session 7 is still recording and only the earlier session 6 was delivered, so the page has yet
  // to hear that 7 has stopped.
  shell_->captureSession = 7;
  shell_->submittedSession = 6;
  app_.webDelegate->didStartProvisionalNavigation();
  EXPECT_FALSE(shell_->captureSession);
  EXPECT_FALSE(shell_->submittedSession);
  ASSERT_EQ(app_.web.calls.size(), 1u);
  EXPECT_EQ(app_.web.calls[0].first, "window.veltoCaptureStatus?.(status, session, capability)");
  EXPECT_EQ(app_.web.calls[0].second["status"], "inactive");
  // clearCaptureState() pauses before it forgets the session, so the message can still name 7.
  // Resetting first would lose the number.
  EXPECT_EQ(app_.web.calls[0].second["session"], 7);
  EXPECT_EQ(app_.web.calls[0].second["capability"]["eventTap"], "local");

  // A session whose chord was delivered gets no "inactive".
  shell_->captureSession = 8;
  shell_->submittedSession = 8;
  app_.windowDelegate->windowWillClose();
  // A second clearing, with no session left, is silent too; the one call counted below is the
  // "inactive" for session 7.
  app_.webDelegate->webContentProcessDidTerminate();
  EXPECT_EQ(app_.web.calls.size(), 1u);
  EXPECT_FALSE(shell_->captureSession);
}

}  // namespace
}  // namespace velto::shell

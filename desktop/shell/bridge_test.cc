// The page bridge: which messages are heard, the session rules of capture
// commands, and the two permission requests.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "desktop/shell/testing/shell_fixture.h"

namespace velto::shell {
namespace {

class BridgeTest : public testing::ShellTest {
 protected:
  // What the bridge may change, to show a message changed nothing.
  struct Fields {
    std::optional<std::int64_t> captureSession;
    std::int64_t lastCaptureCommand;
    std::optional<std::int64_t> submittedSession;
    bool monitor;
    std::size_t calls;
    std::size_t opened;
    bool operator==(const Fields&) const = default;
  };
  Fields fields() {
    return {shell_->captureSession, shell_->lastCaptureCommand, shell_->submittedSession,
            shell_->recordMonitor.has_value(), app_.web.calls.size(), app_.opened.size()};
  }
};

TEST_F(BridgeTest, MessagesThatAreNotForItAreDroppedSilently) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    nlohmann::json body;
    std::optional<std::string> from = std::string(pageUrl);
    const char* handler = "recordShortcut";
    bool mainFrame = true;
  };
  const Case cases[] = {
      {"not an object", nlohmann::json::array({1})},
      {"null", nullptr},
      {"no session", {{"active", true}}},
      {"fractional session", {{"session", 5.5}, {"active", true}}},
      {"negative session", {{"session", -1}, {"active", true}}},
      {"session as text", {{"session", "5"}, {"active", true}}},
      {"session as a Boolean", {{"session", true}, {"active", true}}},
      {"session not a number", {{"session", nan}, {"active", true}}},
      {"session too large to be exact", {{"session", 1e300}, {"active", true}}},
      {"session beyond 2^53 - 1", {{"session", 9007199254740992LL}, {"active", true}}},
      {"session as an object", {{"session", nlohmann::json::object()}, {"active", true}}},
      {"no kind", {{"session", 5}}},
      {"active not a Boolean", {{"session", 5}, {"active", "yes"}}},
      {"a subframe", {{"session", 5}, {"active", true}}, std::string(pageUrl), "recordShortcut", false},
      {"another port", {{"session", 5}, {"active", true}}, std::string("http://127.0.0.1:8081/")},
      {"the name localhost", {{"session", 5}, {"active", true}}, std::string("http://localhost:8080/")},
      {"the placeholder", {{"session", 5}, {"active", true}}, std::string("about:blank")},
      {"no page", {{"session", 5}, {"active", true}}, std::nullopt},
      {"another handler", {{"session", 5}, {"active", true}}, std::string(pageUrl), "other"},
  };
  startWithPage();
  const Fields before = fields();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->didReceiveScriptMessage({c.handler, c.mainFrame, c.from, c.body});
    EXPECT_EQ(fields(), before);
  }
  // The largest exact session is heard.
  post({{"session", 9007199254740991LL}, {"active", true}});
  EXPECT_EQ(shell_->captureSession, 9007199254740991LL);
}

TEST_F(BridgeTest, NothingIsHeardBeforeTheServiceNamedItsPage) {
  start();
  post({{"session", 0}, {"active", true}});
  EXPECT_FALSE(shell_->captureSession);
  EXPECT_EQ(shell_->lastCaptureCommand, -1);
}

TEST_F(BridgeTest, CaptureCommandsAreObeyedOnlyForGrowingSessions) {
  startWithPage();
  post({{"session", 0}, {"active", true}});  // the first may be 0
  EXPECT_EQ(shell_->captureSession, 0);
  post({{"session", 4}, {"active", true}});
  EXPECT_EQ(shell_->captureSession, 4);
  auto monitor = shell_->recordMonitor;
  takeCalls();

  // A repeated start and a stale stop change nothing: capture keeps running.
  post({{"session", 4}, {"active", true}});
  post({{"session", 3}, {"active", false}});
  EXPECT_EQ(shell_->captureSession, 4);
  EXPECT_EQ(shell_->recordMonitor, monitor);
  EXPECT_TRUE(takeCalls().empty());

  // A reload clears capture, but its numbers must still grow.
  app_.webDelegate->didStartProvisionalNavigation();
  EXPECT_FALSE(shell_->captureSession);
  post({{"session", 2}, {"active", true}});
  EXPECT_FALSE(shell_->captureSession);
  EXPECT_EQ(shell_->lastCaptureCommand, 4);
  post({{"session", 5}, {"active", true}});
  EXPECT_EQ(shell_->captureSession, 5);

  // A newer stop ends it; other keys are ignored.
  post({{"session", 6}, {"active", false}, {"extra", "x"}});
  EXPECT_FALSE(shell_->captureSession);
  EXPECT_FALSE(shell_->recordMonitor);
  EXPECT_EQ(shell_->lastCaptureCommand, 6);
}

TEST_F(BridgeTest, TheAccessibilityRequestOpensHelpOrRestartsCapture) {
  const std::string help = "file:///opt/Velto.app/Contents/Resources/help/permissions.html#accessibility";
  startWithPage();
  post({{"session", 5}, {"active", true}});
  takeCalls();
  // Only for the current session, with the editor focused.
  post({{"session", 4}, {"requestPermission", true}});
  unfocusWindow();
  post({{"session", 5}, {"requestPermission", true}});
  EXPECT_TRUE(app_.opened.empty());
  focusWindow();
  takeCalls();

  post({{"session", 5}, {"requestPermission", true}});
  EXPECT_EQ(app_.opened, std::vector<std::string>{help});
  EXPECT_FALSE(shell_->earlyTap);

  // Granted: capture starts again, now with the tap. Not asked again then.
  app_.keys.trusted = true;
  post({{"session", 5}, {"requestPermission", true}});
  EXPECT_TRUE(shell_->earlyTap);
  EXPECT_EQ(shell_->tapKind, "session");
  ASSERT_EQ(app_.web.calls.size(), 2u);
  EXPECT_EQ(app_.web.calls[0].second["status"], "inactive");
  EXPECT_EQ(app_.web.calls[1].second["status"], "ready");
  app_.keys.trusted = false;
  post({{"session", 5}, {"requestPermission", true}});
  EXPECT_EQ(app_.opened.size(), 1u);
}

TEST_F(BridgeTest, TheGlobeRequestComesFirstAndOnlyWhilePermissionIsNeeded) {
  keyboards_.keyboards = {{1, false}};
  startWithPage();
  post({{"session", 5}, {"active", true}});
  ASSERT_TRUE(shell_->globeNeedsPermission);

  // Read as a Globe request only, never as the capture command it also holds.
  post({{"session", 6}, {"active", true}, {"requestGlobePermission", true}, {"requestPermission", true}});
  EXPECT_EQ(shell_->lastCaptureCommand, 5);
  EXPECT_TRUE(app_.opened.empty());

  post({{"session", 5}, {"requestGlobePermission", true}, {"requestPermission", true}});
  EXPECT_EQ(app_.opened,
            std::vector<std::string>{"file:///opt/Velto.app/Contents/Resources/help/permissions.html#input-monitoring"});

  // The user allowed it: capture restarts with the reader.
  keyboards_.keyboards[0].readable = true;
  takeCalls();
  post({{"session", 5}, {"requestGlobePermission", true}});
  EXPECT_TRUE(shell_->globeInput);
  EXPECT_FALSE(shell_->globeNeedsPermission);
  ASSERT_EQ(app_.web.calls.size(), 2u);
  EXPECT_EQ(app_.web.calls[1].second["capability"]["physicalGlobe"], true);

  // Without the need, the request does nothing, whatever else it holds.
  post({{"session", 9}, {"active", true}, {"requestGlobePermission", true}});
  EXPECT_EQ(shell_->captureSession, 5);
  EXPECT_EQ(shell_->lastCaptureCommand, 5);
}

}  // namespace
}  // namespace velto::shell

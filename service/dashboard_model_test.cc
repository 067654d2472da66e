#include "service/dashboard_model.h"

#include <gtest/gtest.h>

#include "service/dashboard_records.h"
#include "service/testing/page_catalog.h"

namespace velto::service {
namespace {

TEST(DashboardRecords, AreTheTextsTheKernelReads) {
  EXPECT_EQ(clockRecord({2026, 12, 2, 21, 46, 59, 3}), "@T202612022146593A");
  EXPECT_EQ(statusRecord({.controls = 0xFFFF, .brightness = 0x74, .level = 12, .mode = 'S', .linked = true}),
            "@SFFFF74CS1");
  // What the record cannot say is clamped, never written past its field.
  EXPECT_EQ(statusRecord({.controls = 1, .brightness = 999, .level = 99, .mode = 'x', .linked = false}), "@S0001FFFH0");
  EXPECT_EQ(stepRecord(3, 7, true), "@D1KR0307");
  EXPECT_EQ(stepRecord(120, 250, false), "@D1KX9999");
  struct Case {
    const char* text;
    bool parses;
    int step, total;
  } cases[] = {{"Demo 2/4", true, 2, 4}, {"My program 1/1", true, 1, 1}, {"", false, 0, 0},
               {"Demo 5/4", false, 0, 0}, {"Demo 0/4", false, 0, 0},   {"Demo x/4", false, 0, 0}};
  for (const Case& c : cases) {
    auto step = parseProgramStep(c.text);
    ASSERT_EQ(step.has_value(), c.parses) << c.text;
    if (step) {
      EXPECT_EQ(std::pair(step->step, step->total), std::pair(c.step, c.total)) << c.text;
    }
  }
}

std::shared_ptr<live::LiveState> running(std::string profile, std::vector<std::string> held, bool grabbed = true) {
  auto state = std::make_shared<live::LiveState>();
  state->running = true;
  state->profile = std::move(profile);
  state->heldControls = std::move(held);
  live::DeviceState device;
  device.grab = grabbed ? "grabbed" : "busy";
  state->devices.push_back(device);
  return state;
}

struct DashboardModelTest : ::testing::Test {
  DashboardModel model{pageCatalog()};
  void SetUp() override {
    model.settingsChanged({{"pinned_profile", "chatgpt"},
                           {"bindings", {{"chatgpt", {{"k1", "key:A"}, {"k3", "key:B"}}}, {"office", {{"k2", "key:C"}}}}},
                           {"programs", {{"Alpha", {}}, {"Demo", {}}}}});
  }
};

TEST_F(DashboardModelTest, TheMaskIsTheBoundControlsAndTheHeldOnesOfTheProfileShown) {
  EXPECT_EQ(model.status().controls, 0b101);
  EXPECT_FALSE(model.status().linked);
  model.liveChanged(running("chatgpt", {"k2"}));
  auto status = model.status();
  EXPECT_EQ(status.controls, 0b111);
  EXPECT_EQ(status.mode, 'S') << "a control of the AI screen's profile is held";
  EXPECT_TRUE(status.linked);
  // A page showing another profile shows its mask; the runtime's held
  // control is not that profile's.
  model.viewChanged(true, "office");
  EXPECT_EQ(model.status().controls, 0b010);
  EXPECT_EQ(model.status().mode, 'H');
}

TEST_F(DashboardModelTest, TheMicrophoneIsWantedOnlyWhileSomethingShowsItsLevel) {
  struct Case {
    bool visible;
    const char* viewed;
    std::shared_ptr<live::LiveState> live;
    bool wanted;
  } cases[] = {
      {false, "", nullptr, false},
      {true, "chatgpt", nullptr, true},
      {true, "office", nullptr, false},
      {false, "", running("chatgpt", {}), true},
      {false, "", running("office", {}), false},
      {false, "", running("chatgpt", {}, false), false},  // no keyboard held
      {true, "nonesuch", nullptr, false},
  };
  for (const Case& c : cases) {
    model.viewChanged(c.visible, c.viewed);
    model.liveChanged(c.live);
    model.levelChanged(9);
    EXPECT_EQ(model.meterWanted(), c.wanted) << c.visible << ' ' << c.viewed;
    EXPECT_EQ(model.status().level, c.wanted ? 9 : 0);
  }
}

TEST_F(DashboardModelTest, EachProgramStepOnceThenItsEnd) {
  auto state = running("chatgpt", {});
  model.liveChanged(state);
  EXPECT_FALSE(model.takeStep()) << "no program has run";
  state->programStep = "Demo 1/3";
  EXPECT_EQ(model.takeStep(), "@D1KR0201");
  EXPECT_FALSE(model.takeStep()) << "the same step is sent once";
  state->programStep = "Demo 2/3";
  EXPECT_EQ(model.takeStep(), "@D1KR0202");
  // The last step ends the run at once.
  state->programStep = "";
  EXPECT_EQ(model.takeStep(), "@D1KX0203");
  EXPECT_FALSE(model.takeStep());
}

}  // namespace
}  // namespace velto::service

// velto-sim as tests and demos drive it: a folder made on the command line
// and what show reports about it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct Run {
  int status = 0;
  std::string out;
};

// A shell runs the command, so `arguments` is one string split on spaces. stderr is dropped, which
// leaves only standard output in `out`.
Run velto(const std::string& arguments) {
  Run run;
  FILE* pipe = popen((std::string(VELTO_SIM_COMMAND) + " " + arguments + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  // The pipe is drained before `pclose` waits for the program. `WEXITSTATUS` turns the wait status
  // into the plain exit code that the tests compare with 0, 1 and 2.
  run.status = WEXITSTATUS(pclose(pipe));
  return run;
}

class VeltoSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velto-sim-cli-XXXXXX";
    // `mkdtemp` makes only the parent folder; `bus` inside it does not exist until a test runs
    // `create`. TearDown therefore removes the parent.
    dir_ = std::string(mkdtemp(pattern)) + "/bus";
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(dir_).parent_path()); }
  // `parse` throws on empty or malformed output, so a `show` that printed nothing fails the test
  // here.
  nlohmann::json show() { return nlohmann::json::parse(velto("show " + dir_).out); }
  std::string dir_;
};

TEST_F(VeltoSim, CreateShowUnplugPlug) {
  ASSERT_EQ(velto("create " + dir_ + " --revision 34 --port 2.1.4 --second-revision factory").status, 0);
  nlohmann::json state = show();
  EXPECT_EQ(state["mode"], "application");
  EXPECT_EQ(state["revision"], 34);
  EXPECT_EQ(state["port"], "2.1.4");
  EXPECT_EQ(state["flash"].get<std::string>().size(), 64u);
  EXPECT_EQ(state["counters"]["readPage"], 0);
  EXPECT_EQ(state["resources"]["referencesHeld"], 0);
  // Fatal on a mismatch, so that index 1 below is read only when a second keyboard is there.
  ASSERT_EQ(state["keyboards"].size(), 2u);
  EXPECT_EQ(state["keyboards"][1]["revision"], "factory");
  // The command names a port for the first keyboard only, so this one is the simulator's own
  // choice.
  EXPECT_EQ(state["keyboards"][1]["port"], "1.2");

  ASSERT_EQ(velto("unplug " + dir_).status, 0);
  EXPECT_EQ(show()["mode"], "absent");
  ASSERT_EQ(velto("plug " + dir_).status, 0);
  EXPECT_EQ(show()["mode"], "application");
  EXPECT_EQ(velto("press-boot-key " + dir_).status, 1) << "no bootloader key on the factory keymap";
}

// Controls by their catalog names: what is held shows, what cannot be done to
// a control or a keyboard that is not running is refused.
TEST_F(VeltoSim, PressesControlsByTheirCatalogNames) {
  ASSERT_EQ(velto("create " + dir_).status, 0);
  ASSERT_EQ(velto("press " + dir_ + " k3").status, 0);
  ASSERT_EQ(velto("press " + dir_ + " lever_press").status, 0);
  // The comparison is exact, order included: k3 gives `[0, 3]` and lever_press gives `[0, 5]`.
  EXPECT_EQ(show()["held"], nlohmann::json::parse("[[0, 3], [0, 5]]"));
  ASSERT_EQ(velto("release " + dir_ + " k3").status, 0);
  ASSERT_EQ(velto("tap " + dir_ + " k5").status, 0);
  ASSERT_EQ(velto("turn " + dir_ + " knob left").status, 0);
  ASSERT_EQ(velto("tap " + dir_ + " lever_right").status, 0);
  // The `[0, 5]` left here is the lever_press that was never released. The taps, k5 among them,
  // and the knob turn add nothing that stays held.
  EXPECT_EQ(show()["held"], nlohmann::json::parse("[[0, 5]]"));

  // DIR stands for the bus folder, whose name is known only at run time. In the last entry k3 is a
  // control that worked above, so the refusal must come from the catalog path.
  const char* refused[] = {"press DIR k11", "press DIR knob_left", "turn DIR k3 left", "turn DIR knob up",
                           "press DIR k3 --catalog /nonexistent"};
  // Each entry is copied into a string so that its DIR can be replaced in place.
  for (std::string arguments : refused) {
    arguments.replace(arguments.find("DIR"), 3, dir_);
    SCOPED_TRACE(arguments);
    EXPECT_NE(velto(arguments).status, 0);
  }
  ASSERT_EQ(velto("unplug " + dir_).status, 0);
  EXPECT_EQ(velto("tap " + dir_ + " k1").status, 1) << "an unplugged keyboard sends nothing";
}

TEST_F(VeltoSim, RefusesWhatItCannotBuild) {
  const char* bad[] = {"--revision 32", "--port 1.x", "--fault melt@1", "--fault fail@0", "--nonsense"};
  for (const char* arguments : bad) {
    SCOPED_TRACE(arguments);
    // Status 2 marks arguments that `create` rejects, while 1 marks commands that the bus folder's
    // state rules out, such as `show` below.
    EXPECT_EQ(velto("create " + dir_ + " " + arguments).status, 2);
  }
  EXPECT_EQ(velto("show " + dir_).status, 1) << "no folder was made";
}

}  // namespace

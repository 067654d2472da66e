/*
 * Gives the recovery tests a base class that runs the firmware tool inside the test process
 * against a simulated bus. SetUp points the tool at a temporary folder through environment
 * variables and resets its global state, so it must run before a test builds a bus or calls
 * recover(). A test then plants files, runs the tool with scripted answers and reads back the
 * journal, receipts and backups. The path helpers derive from the same data folder the tool is
 * given.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/recovery/entry.h"
#include "firmware/recovery/state.h"
#include "firmware/transport/process.h"
#include "platform/testing/virtual_clock.h"
#include "sim/buildset.h"
#include "sim/bus.h"
#include "tests/recovery/scripted_ui.h"

namespace velto::testing {

namespace fs = std::filesystem;

// A private data folder and simulated bus per test, virtual time for every
// wait, and a fresh "process" of the firmware tool.
class RecoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-recovery-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so pattern holds the real folder name from
    // here on.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    data_ = top_ / "data";
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setenv("VELTO_SIM_DIR", (top_ / "bus").c_str(), 1);
    sim::useClock(clock_);
    firmware::process() = firmware::Process{};
    // Must follow the reset above, which would drop the pointer; a test that resets process()
    // between two runs has to set it again.
    firmware::process().clock = &clock_;
    firmware::recoveryState() = firmware::RecoveryState{};
  }

  void TearDown() override {
    firmware::recoveryState() = firmware::RecoveryState{};
    // Drops the pointer to clock_ before the fixture that owns the clock is destroyed.
    firmware::process() = firmware::Process{};
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  sim::Bus makeBus(const std::vector<sim::KeyboardOptions>& keyboards,
                   const std::vector<sim::OtherDevice>& others = {}) {
    // Must be the folder SetUp put in VELTO_SIM_DIR.
    return sim::Bus::create(top_ / "bus", keyboards, others);
  }

  static sim::KeyboardOptions keyboard(int revision) {
    sim::KeyboardOptions options;
    options.revision = revision;
    return options;
  }

  // "--recover" in-process, answered by `ui`.
  int recover(ScriptedUi& ui) {
    char program[] = "velto-firmware";
    char argument[] = "--recover";
    char* argv[] = {program, argument, nullptr};
    const int status =
        firmware::recoveryMain(2, argv, [&ui] { return std::make_unique<BorrowedUi>(ui); });
    EXPECT_EQ(ui.offMainThread, 0) << "dialogs or the progress window used off the main thread";
    return status;
  }

  fs::path root() const { return data_ / "Velto" / "Factory Recovery"; }
  fs::path journal() const { return root() / "active.json"; }
  fs::path defaultSource() const { return data_ / "Velto" / "Factory Sources" / "optimized-main.bin"; }

  static void writeFile(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static void writeJson(const fs::path& file, const nlohmann::json& value) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << value.dump();
  }
  static nlohmann::json readJson(const fs::path& file) {
    std::ifstream in(file);
    // With exceptions off, a missing or malformed file gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(in, nullptr, false);
  }
  static std::vector<std::uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The backup folders the recovery root holds.
  std::vector<fs::path> backupFolders() const {
    std::vector<fs::path> folders;
    std::error_code ignored;
    if (!fs::exists(root(), ignored)) return folders;
    for (const auto& entry : fs::directory_iterator(root())) {
      // Skips plain files such as active.json; the order of the folders is unspecified, so index 0
      // is only meaningful once the size is known to be 1.
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    return folders;
  }

  platform::testing::VirtualClock clock_;
  fs::path top_;
  fs::path data_;
};

}  // namespace velto::testing

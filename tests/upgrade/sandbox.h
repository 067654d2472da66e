#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "tests/upgrade/tool_run.h"

namespace velto::testing {

// One user's world for the real velto-update: a private data folder, a
// simulated bus and a scratch bundle whose Contents/Firmware holds the tool,
// its package and the simulated keyboard's libraries.
class Sandbox {
 public:
  // `package` replaces the bundle's upgrade package when given.
  explicit Sandbox(const std::vector<std::uint8_t>* package = nullptr);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& busDir() const { return busDir_; }
  std::filesystem::path tool() const;
  std::filesystem::path upgradeFolder() const { return data_ / "Velto" / "Firmware Backups"; }
  std::filesystem::path sharedFolder() const { return data_ / "R63 AI" / "Firmware Backups"; }
  std::filesystem::path journal() const { return upgradeFolder() / "active.json"; }

  // A bus with one keyboard at `revision` (or as `options` say).
  sim::Bus keyboard(int revision);
  sim::Bus keyboard(const sim::KeyboardOptions& options);

  // Runs velto-update with one argument list (program name added).
  ToolResult run(const std::vector<std::string>& args, Input input = Input::terminal,
                 const std::string& answer = "", const std::vector<std::string>& extraEnv = {}) const;
  ToolResult update(const std::string& answer = "UPDATE") const { return run({"--update"}, Input::terminal, answer); }

  // Every file and folder under the data folder, with the digest of each file.
  std::map<std::string, std::string> snapshot() const;
  // The UUID folders below `folder` that hold backups.
  std::vector<std::filesystem::path> backupFolders(const std::filesystem::path& folder) const;

  // Writes a journal and its backup as an earlier run would have left them.
  void writeJournal(const std::filesystem::path& folder, const nlohmann::json& record,
                    const std::vector<std::uint8_t>& backup) const;

 private:
  std::filesystem::path root_, data_, busDir_;
};

// A record for `backup` in the format the tool writes.
nlohmann::json journalRecord(const std::string& id, const std::vector<std::uint8_t>& backup,
                             const std::string& phase, const std::string& port = "1.1");

// Reads a whole file.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& file);

// The flash of `from` with the program pages from `firstNew` up to the end of
// the program region taken from `to`: what a write interrupted there leaves
// (pages are written highest first).
std::vector<std::uint8_t> mixedFlash(int from, int to, std::size_t firstNew);

}  // namespace velto::testing

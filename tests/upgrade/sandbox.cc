/*
 * Builds a throwaway folder tree in which the real updater binary runs as a child process against
 * a simulated bus. The constructor copies the tool, its libraries and a package into the tree;
 * run() passes the tree's paths to the child through its environment, so data and bus state stay
 * inside it. Other functions prepare the state a run starts from, such as a keyboard, a journal or
 * half-written flash, or read back what it left. The tree is deleted with the object.
 */
#include "tests/upgrade/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/buildset.h"
#include "sim/digest.h"

namespace velto::testing {
namespace fs = std::filesystem;

namespace {

const char* const kLibraries[] = {VELTO_SIM_LIBUSB, VELTO_SIM_HIDAPI, VELTO_SIM_MODEL};

void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::vector<std::uint8_t> readBytes(const fs::path& file) {
  // A file that can't be opened yields an empty vector, not an error.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Sandbox::Sandbox(const std::vector<std::uint8_t>* package) {
  // Memory-backed when possible: the simulated bus rewrites its state file on
  // every transfer.
  struct statvfs shm;
  // The tool is executed from this folder, so a mount that forbids execution won't do.
  bool memory = ::statvfs("/dev/shm", &shm) == 0 && !(shm.f_flag & ST_NOEXEC);
  std::string pattern = memory ? "/dev/shm/velto-upgrade-XXXXXX" : "/tmp/velto-upgrade-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  data_ = root_ / "data";
  busDir_ = root_ / "bus";
  fs::path firmware = root_ / "Velto.app" / "Contents" / "Firmware";
  fs::create_directories(firmware);
  fs::copy_file(VELTO_UPDATE_TOOL, firmware / "velto-update");
  for (const char* library : kLibraries) fs::copy_file(library, firmware / fs::path(library).filename());
  writeBytes(firmware / "Velto-firmware.bin", package ? *package : sim::package());
}

Sandbox::~Sandbox() { fs::remove_all(root_); }

fs::path Sandbox::tool() const { return root_ / "Velto.app" / "Contents" / "Firmware" / "velto-update"; }

sim::Bus Sandbox::keyboard(int revision) {
  sim::KeyboardOptions options;
  options.revision = revision;
  return keyboard(options);
}

sim::Bus Sandbox::keyboard(const sim::KeyboardOptions& options) { return sim::Bus::create(busDir_, {options}); }

ToolResult Sandbox::run(const std::vector<std::string>& args, Input input, const std::string& answer,
                        const std::vector<std::string>& extraEnv) const {
  ToolRun run{.argv = {tool().string()},
              .environment = {"XDG_DATA_HOME=" + data_.string(), "HOME=" + root_.string(),
                              "VELTO_SIM_DIR=" + busDir_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
              .input = input,
              .answer = answer};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  // The first of two equal names wins, so the caller's additions go first.
  run.environment.insert(run.environment.begin(), extraEnv.begin(), extraEnv.end());
  // Appended last, so a caller's own ASAN_OPTIONS in extraEnv comes earlier and takes precedence.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) run.environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) run.environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  return runTool(run);
}

// Keys are paths relative to the data folder. Folders end in "/" and have an empty value, so a
// folder and a file of the same name give different entries, and two snapshots can be compared
// directly.
std::map<std::string, std::string> Sandbox::snapshot() const {
  std::map<std::string, std::string> entries;
  // A data folder that doesn't exist gives an empty map; the constructor doesn't create it.
  if (!fs::exists(data_)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    std::string name = fs::relative(entry.path(), data_).string();
    if (entry.is_directory()) {
      entries[name + "/"] = "";
    } else if (!entry.is_regular_file()) {
      entries[name] = "(no regular file)";  // reading a FIFO would wait for a writer
    } else {
      auto bytes = readBytes(entry.path());
      entries[name] = sim::hexDigest(bytes.data(), bytes.size());
    }
  }
  return entries;
}

// Returns every direct subfolder, whatever it contains, in no guaranteed order. A missing folder
// gives an empty list.
std::vector<fs::path> Sandbox::backupFolders(const fs::path& folder) const {
  std::vector<fs::path> folders;
  if (!fs::exists(folder)) return folders;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  return folders;
}

void Sandbox::writeJournal(const fs::path& folder, const nlohmann::json& record,
                           const std::vector<std::uint8_t>& backup) const {
  // The backup's folder is named after the record's id, or "no-id" when the record has none, which
  // lets a test write a journal lacking that field. Creating it also creates the parent that
  // active.json needs.
  fs::create_directories(folder / record.value("id", std::string("no-id")));
  writeBytes(folder / record.value("id", std::string("no-id")) / "before.bin", backup);
  std::ofstream(folder / "active.json") << record.dump();
}

nlohmann::json journalRecord(const std::string& id, const std::vector<std::uint8_t>& backup,
                             const std::string& phase, const std::string& port) {
  // The expected result is the backup with the package laid over it from offset 0; bytes beyond
  // the package keep their old values. The backup must be at least as long as the package, since
  // the copy doesn't extend it.
  std::vector<std::uint8_t> target = backup;
  auto package = sim::package();
  std::copy(package.begin(), package.end(), target.begin());
  return {{"id", id},
          {"port", port},
          {"before", sim::hexDigest(backup.data(), backup.size())},
          {"target", sim::hexDigest(target.data(), target.size())},
          {"phase", phase},
          {"to", 36}};
}

// firstNew is a byte offset, not a page number, and must not exceed kProgramRegionEnd. At 0 the
// whole program region comes from `to`; at kProgramRegionEnd nothing does. Bytes past the region
// stay those of `from` in either case.
std::vector<std::uint8_t> mixedFlash(int from, int to, std::size_t firstNew) {
  auto flash = sim::revisionImage(from);
  auto other = sim::revisionImage(to);
  auto begin = static_cast<std::ptrdiff_t>(firstNew), end = static_cast<std::ptrdiff_t>(sim::kProgramRegionEnd);
  std::copy(other.begin() + begin, other.begin() + end, flash.begin() + begin);
  return flash;
}

}  // namespace velto::testing

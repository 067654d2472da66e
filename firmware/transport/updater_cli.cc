#include "firmware/transport/updater_cli.h"

#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/transport/backup_store.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/image.h"
#include "firmware/transport/journal.h"
#include "firmware/transport/known_digests.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackageSize = 41316;
constexpr int kTargetRevision = 36;
constexpr double kBootloaderWait = 35.0;

using Bytes = std::vector<std::uint8_t>;

bool validPackage(const std::optional<Bytes>& package) {
  return package && package->size() == kPackageSize && digest(*package) == known::program36;
}

std::optional<Bytes> readPackage(const fs::path& file) { return readFile(file, kPackageSize + 1); }

std::string newId() {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_upper(id, text);
  return text;
}

// Finds the keyboard in application mode anywhere on the bus and remembers
// its port.
void findKeyboard() {
  DeviceRef keyboard = findDevice(kApplicationProduct, std::nullopt, false);
  process().port = topology(keyboard.get());
}

// The keyboard must still be in application mode on the recorded port.
void requireKeyboardOnPort() { findDevice(kApplicationProduct, process().port, false); }

// Switches the running keyboard into its bootloader and opens that, on the
// same port. Expected revision 0 admits the upgradeable revisions.
void enterBootloader(int expectedRevision) {
  applicationFor(true, expectedRevision);
  DeviceRef bootloader = waitDevice(kBootloaderProduct, process().port, kBootloaderWait);
  attachDfu(bootloader.get());
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// How far an upgrade got when it failed; it decides what is done about it.
enum class Band {
  nothingWritten,  // reading, backing up, journalling: restart unchanged
  writing,         // the flash is being written or not yet verified: roll back
  verified,        // the new firmware is completely in flash: leave it
};

void upgradeFromBootloader(int revision, const Bytes& package, const fs::path& folder) {
  Band band = Band::nothingWritten;
  std::optional<Bytes> before;
  fs::path journal = folder / kJournalName;
  try {
    note("正在双读主闪存并核对优化样机指纹…");
    before = readTwice();
    require(originalRevision(*before) == revision, "读回的程序与进入升级前的身份不同，已停止。");
    require(originalRevision(*before) != 0, "读取的程序或样机指纹与核准的构建不同。");
    require(validPackage(package), "候选固件校验失败。");

    Bytes target = *before;
    std::copy(package.begin(), package.end(), target.begin());

    std::string id = newId();
    fs::path backup = folder / id;
    mkdirPrivate(backup);
    store(backup / "before.bin", *before);
    note("本机备份：" + backup.string());

    nlohmann::json record = {{"id", id},
                             {"port", *process().port},
                             {"before", digest(*before)},
                             {"target", digest(target)},
                             {"phase", "writing"},
                             {"to", kTargetRevision}};
    jsonStore(journal, record);
    sameDfu();

    band = Band::writing;
    note("正在更新应用区并逐页校验…");
    programThrough(target, kProgramRegionEnd);
    require(same(readTwice(), target), "完整烧后双读与预期镜像不符。");

    band = Band::verified;
    record["phase"] = "verified";
    jsonStore(journal, record);
    note("全片校验通过，等待键盘重启…");
    leaveDfu();
    checkAppAfter(kTargetRevision);
    finish(journal);
    note("升级成功，已收到 Velto v1.0 的实机回应。");
  } catch (const VeltoUpdate& failure) {
    note(std::string("升级中止：") + failure.what());
    switch (band) {
      case Band::nothingWritten:
        if (process().handle && before && originalRevision(*before) != 0) {
          sameDfu();
          leaveDfu();
        }
        break;
      case Band::writing:
        note("尝试在当前引导器内恢复写前状态…");
        restore(*before, journal);
        break;
      case Band::verified:
        break;
    }
    throw;
  }
}

void freshUpgrade(const Bytes& package, const fs::path& folder) {
  findKeyboard();
  int revision = applicationFor(false, 0);
  if (revision == kTargetRevision) {
    note("键盘当前已经是 Velto v1.0。");
    return;
  }
  require(revision >= 33 && revision <= 35, "当前硬件修订不在升级名单中。");
  confirm("UPDATE", "将有线键盘更新至 Velto v1.0。升级将写入主控，期间请保持键盘和电脑供电。");
  requireKeyboardOnPort();
  enterBootloader(0);
  identify();
  upgradeFromBootloader(revision, package, folder);
}

void resume(const fs::path& file) {
  Journal journal = readJournal(file);
  if (DeviceRef bootloader = findDevice(kBootloaderProduct, process().port, true)) {
    confirm("RECOVER", "键盘仍在升级模式，准备从本机备份恢复写前的固件。");
    attachDfu(bootloader.get());
    bootloader.reset();
    restore(journal.backup, file);
    return;
  }
  requireKeyboardOnPort();
  int revision = applicationFor(false, 0);
  if (revision == journal.to && journal.phase == "verified") {
    finish(file);
    note("已确认上次升级完成：" + releaseName(revision));
    return;
  }
  // A write that was cut off after its last page can leave a keyboard that
  // runs the target although the journal never reached "verified". Nothing
  // vouches for that flash, so it is rolled back like any unverified write
  // instead of blocking every later run.
  bool unverifiedTarget = journal.phase == "writing" && revision == journal.to;
  require(revision == originalRevision(journal.backup) || unverifiedTarget, "恢复记录与当前固件不符。");
  if (journal.phase == "restored") {
    finish(file);
    note("已确认上次恢复完成：" + releaseName(revision));
    return;
  }
  confirm("RECOVER", "发现未完成的升级记录，将校验并恢复写前的固件。");
  enterBootloader(unverifiedTarget ? revision : 0);
  restore(journal.backup, file);
}

void update(const fs::path& packageFile) {
  auto package = readPackage(packageFile);
  require(validPackage(package), "请使用升级包中配套的 Velto v1.0 固件。");
  mkdirPrivate(sharedFolder());
  OperationLock lock(sharedFolder(), "已有另一个 Velto 升级程序正在运行。");
  fs::path folder = journalFolder();
  mkdirPrivate(folder);
  if (holdsJournal(folder)) {
    resume(folder / kJournalName);
  } else {
    freshUpgrade(*package, folder);
  }
}

void status() {
  findKeyboard();
  int revision = applicationFor(false, 0);
  note(releaseName(revision) + " · USB " + *process().port + "（只读）");
}

void run(int argc, char** argv, const fs::path& packageFile) {
  require(argc == 2, "请使用更新脚本或 --status。");
  std::string_view option = argv[1];
  if (option == "--check-package") {
    require(validPackage(readPackage(packageFile)), "固件校验失败。");
    note("Velto v1.0 固件完整性校验通过。");
    return;
  }
  require(libusb_init(&process().bus) == 0, "无法打开 USB 服务。");
  if (option == "--status") return status();
  if (option == "--update") return update(packageFile);
  require(false, "未知选项。");
}

// Closes the bootloader and ends the libusb context; does nothing the second
// time.
void endUsb() {
  closeDfu();
  if (process().bus) {
    libusb_exit(process().bus);
    process().bus = nullptr;
  }
}

}  // namespace

void confirm(const char* word, const char* text) {
  note(text);
  require(::isatty(STDIN_FILENO) == 1, "请双击更新脚本，在终端手动确认。");
  std::printf("请输入 %s 并按回车，直接回车可取消：", word);
  std::fflush(stdout);
  char line[32] = {};
  require(std::fgets(line, sizeof line, stdin) != nullptr, "已取消。");
  std::string_view answer = line;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!answer.empty() && space(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && space(answer.back())) answer.remove_suffix(1);
  std::string upper(answer);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  require(upper == word, "已取消。");
}

fs::path packageBesideExecutable() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // Without its own path the tool has no package; an empty path reads as none.
  if (error) return {};
  return executable.parent_path() / "Velto-firmware.bin";
}

int updaterCli(int argc, char** argv, const fs::path& package) {
  ::umask(077);
  try {
    run(argc, argv, package);
    endUsb();
    return 0;
  } catch (const VeltoUpdate& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    endUsb();
    return 1;
  } catch (...) {
    // Passed on after the clean-up. A destructor would not do: when nothing
    // above catches it, the program ends without unwinding this far.
    endUsb();
    throw;
  }
}

}  // namespace velto::firmware

extern "C" int updater_cli_main(int argc, char** argv) {
  return velto::firmware::updaterCli(argc, argv, velto::firmware::packageBesideExecutable());
}

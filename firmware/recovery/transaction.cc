/*
 * Replaces the keyboard's main firmware with the factory image, or undoes that, as a transaction
 * that survives interruption. recoveryTask() takes the lock and then either starts newRecovery()
 * or lets resume() continue from the journal. The backup and the journal are on disk before the
 * first page is written, and phase() records each later step. A programmed image is read back
 * twice before it counts; a mismatch leads to rollbackFactory(). Failures travel as VeltoUpdate
 * exceptions, and recoveryTask() turns them into the text it returns.
 */
#include "firmware/recovery/transaction.h"

#include <libusb.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "firmware/recovery/state.h"
#include "firmware/recovery/via.h"
#include "firmware/transport/backup_store.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/image.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

constexpr double kBootloaderWaitSeconds = 35.0;
constexpr double kBootKeyWaitSeconds = 75.0;
constexpr const char* kUpgradeJournalName = "active.json";

// A recovery runs from writing through factory-verified to complete; a rollback runs from writing
// through rollback-verified to rolled-back. resume() picks its step by these strings, which are
// stored on disk, so renaming one strands journals already written.
constexpr const char* kWriting = "writing";
constexpr const char* kFactoryVerified = "factory-verified";
constexpr const char* kComplete = "complete";
constexpr const char* kRollbackVerified = "rollback-verified";
constexpr const char* kRolledBack = "rolled-back";

fs::path journalFile() { return rootDir() / kRecoveryJournalName; }

// prepare() or resume() must have set the folder first; the optional is not checked here.
fs::path backupFolder() { return *recoveryState().backupDirectory; }

std::string newId() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating zero.
  std::array<char, 37> text{};
  uuid_unparse_upper(uuid, text.data());
  return text.data();
}

// An id is accepted only in the exact form newId() writes it.
bool canonicalId(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  uuid_t uuid;
  if (uuid_parse(text.c_str(), uuid) != 0) return false;
  std::array<char, 37> canonical{};
  uuid_unparse_upper(uuid, canonical.data());
  // The id becomes a folder name, so parsing alone is not enough: a lower-case id parses but
  // differs from the upper-case form written here and is refused.
  return text == canonical.data();
}

// A missing key and a value of another type both read as an empty string, so callers can compare
// without handling exceptions.
std::string text(const Json& journal, const char* key) {
  const auto found = journal.find(key);
  return found != journal.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool regionsEqual(const Bytes& a, const Bytes& b, std::size_t from) {
  // Only a's end bounds the comparison, so b must be at least as long as a.
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

// libusb, the shared lock, no unfinished upgrade, the recovery root.
void startRun() {
  libusb_context* context = nullptr;
  require(libusb_init(&context) == 0, "无法访问 USB 服务。");
  // Stored at once so that recoveryTask() releases it even if a later step here throws.
  process().bus = context;

  mkdirPrivate(sharedFolder());
  // The lock is taken before the journals are looked at, so another holder of it cannot begin an
  // upgrade between the check and the work.
  recoveryState().lock = std::make_unique<OperationLock>(sharedFolder(), "另一个主控更新程序正在运行。");
  for (const fs::path& folder : {sharedFolder(), upgradeFolder()}) {
    require(!mayExist(folder / kUpgradeJournalName), "上一次主控升级尚未结束。请先在主控更新工具中完成恢复。");
  }
  mkdirPrivate(rootDir());
}

// Steps up to the journal; a failure leaves the keyboard restarting its
// unchanged firmware when the bootloader is already open.
struct Plan {
  Bytes flash;
  Bytes planned;
  std::size_t boundary = 0;
  Json journal;
};

Plan prepare(const Bytes& factory, int revision) {
  Plan plan;
  plan.flash = readTwice();
  // The revision came from the running firmware's answer; here it is checked against the flash
  // itself, because the boundary depends on it.
  require(currentOfficeRevision(plan.flash) == revision, "实际闪存版本与刚才的键盘不符。");
  plan.boundary = recoveryBoundary(revision);
  // The pages from the boundary up are not written, so they must already match the source. For
  // revision 35 that is everything from 0x9F00 (40704) to the end.
  require(regionsEqual(plan.flash, factory, plan.boundary),
          "这份备份与本机的保留区域不匹配。请使用同一把键盘最初导出的备份。");
  // The plan is the current flash with only the bytes below the boundary taken from the source.
  plan.planned = plan.flash;
  std::copy_n(factory.begin(), plan.boundary, plan.planned.begin());

  const std::string id = newId();
  recoveryState().backupDirectory = rootDir() / id;
  mkdirPrivate(backupFolder());
  // The backup is stored before the journal that names it, since a resume refuses to go on without
  // a backup matching "before".
  store(backupFolder() / kBackupName, plan.flash);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  plan.journal = Json{{"id", id},
                      {"port", *process().port},
                      {"from", revision},
                      {"before", digest(plan.flash)},
                      {"target", digest(plan.planned)},
                      {"范围", "厂家主控程序和已核准的五层键位"},
                      {"时间", now}};
  // From here an interruption is resumed, not started anew. If it comes before the first page is
  // written, the resume finds the old revision, reads the flash, sees that it is not the target
  // and writes the same backup back.
  phase(plan.journal, kWriting);
  sameDfu();
  stage("正在恢复主控程序并逐页回读…");
  return plan;
}

void newRecovery(const std::optional<fs::path>& source) {
  // Read again although the dialog side approved it, since the file may have changed while the
  // user was deciding.
  const std::optional<Bytes> factory = source ? readFile(*source, kFlashSize + 1) : std::nullopt;
  require(factory && approvedSource(*factory), "请选择优化版原厂完整主控备份。");

  // The USB port is fixed now, because the keyboard reappears as another product in its bootloader
  // and is then looked for on this same port.
  process().port = topology(findDevice(kApplicationProduct, std::nullopt, false).get());
  const int revision = applicationFor(false, 0);
  require(revision == 35 || revision == 36, "恢复记录来自未核准的主控版本。");

  stage("正在进入引导器并双读主控，请保持供电…");
  applicationFor(true, revision);
  connectDfu(waitDevice(kBootloaderProduct, process().port, kBootloaderWaitSeconds));

  Plan plan;
  // No page has been written while this block runs, so a failure needs a restart of the old
  // firmware and not a rollback.
  try {
    plan = prepare(*factory, revision);
  } catch (const VeltoUpdate&) {
    if (process().handle != nullptr) {
      try {
        sameDfu();
        leaveDfu();
      } catch (const VeltoUpdate&) {
        // The keyboard stays in its bootloader; the first failure is the one to report.
      }
    }
    throw;
  }

  // Pages may have changed from here on, so a failure rolls back; that includes failing to record
  // the verified phase.
  try {
    programThrough(plan.planned, static_cast<std::int64_t>(plan.boundary));
    require(readTwice() == plan.planned, "厂家程序完整双读验证失败。");
    phase(plan.journal, kFactoryVerified);
  } catch (const VeltoUpdate&) {
    // A failing rollback reports its own failure instead of the first one.
    rollbackFactory(plan.flash, plan.journal);
    throw;
  }
  // Outside the block on purpose: the image is verified, and a failure in the keymap step leaves
  // the journal at factory-verified, from where a resume repeats just that step.
  leaveDfu();
  doneKeys(plan.journal);
}

// Keyboard in its bootloader during a resume: the factory image completes the
// recovery, anything else is rolled back to the backup.
void verifyOrRollBack(DeviceRef device, Json& journal, const Bytes& backup) {
  connectDfu(std::move(device));
  const Bytes flash = readTwice();
  // The flash itself decides, not the recorded phase: writing may have finished just before the
  // interruption, with the phase still at writing.
  if (digest(flash) == text(journal, "target") && approvedSource(flash)) {
    phase(journal, kFactoryVerified);
    leaveDfu();
    doneKeys(journal);
    return;
  }
  rollbackFactory(backup, journal);
}

bool bootloaderOnPort() {
  try {
    return findDevice(kBootloaderProduct, process().port, true) != nullptr;
  } catch (const VeltoUpdate&) {
    // A failed lookup counts as no bootloader, which makes the caller try to put the keymap back.
    return false;
  }
}

// The keyboard runs firmware that does not answer the identity query (the
// factory build): the user restarts it into its bootloader with the key the
// keymap step puts on both Fn layers.
void bootloaderByHand(Json& journal, const Bytes& backup) {
  configureVia(true);
  stage("请按住下排最右 Fn，再按上排最左键，松手后继续核对。");
  DeviceRef device;
  try {
    device = waitDevice(kBootloaderProduct, process().port, kBootKeyWaitSeconds);
  } catch (const VeltoUpdate&) {
    // The keymap is put back only when no bootloader is found on the port; a keyboard already in
    // its bootloader is left for the next resume.
    if (!bootloaderOnPort()) {
      try {
        configureVia(false);
      } catch (const VeltoUpdate&) {
        // The wait's failure is the one to report.
      }
    }
    throw;
  }
  verifyOrRollBack(std::move(device), journal, backup);
}

void resume() {
  const std::optional<Json> record = jsonRead(journalFile());
  require(record && record->is_object(), "未完成记录无法读取。");
  require(canonicalId(record->value("id", Json())) && record->value("port", Json()).is_string(),
          "恢复记录有误。");

  // Set before the backup and the receipt are read, as both paths are built from it.
  recoveryState().backupDirectory = rootDir() / (*record)["id"].get<std::string>();
  process().port = (*record)["port"].get<std::string>();
  Json journal = *record;

  const std::optional<Bytes> backup = readFile(backupFolder() / kBackupName, kFlashSize + 1);
  const int origin = recoveryOrigin(*record, backup);

  const std::optional<Json> receipt = jsonRead(backupFolder() / kReceiptName);
  if (receipt && receipt->is_object()) {
    const auto same = [&](const char* key) { return receipt->value(key, Json()) == record->value(key, Json()); };
    // phase() stores the receipt first, so it can be ahead: with the journal at writing and the
    // receipt at factory-verified, the receipt is followed and only the keymap step remains. A
    // receipt that differs in one of these four fields is ignored.
    if (same("id") && same("before") && same("target") && same("port")) journal = *receipt;
  }
  // Proved again because the journal may now be the receipt, whose "from" is not among the fields
  // just compared.
  recoveryOrigin(journal, backup);

  // Looked for before the phase is considered, since an open bootloader lets the flash be read and
  // judged directly.
  if (DeviceRef device = findDevice(kBootloaderProduct, process().port, true)) {
    verifyOrRollBack(std::move(device), journal, *backup);
    return;
  }
  const std::string current = text(journal, "phase");
  // Complete can still be found here when the run stopped between storing that phase and finishing
  // the journal.
  if (current == kFactoryVerified || current == kComplete) {
    doneKeys(journal);
    return;
  }
  require(current == kWriting || current == kRollbackVerified || current == kRolledBack,
          "中断时的恢复阶段不一致。");

  findDevice(kApplicationProduct, process().port, false);
  int revision = 0;
  try {
    revision = applicationFor(false, 0);
  } catch (const VeltoUpdate&) {
    revision = 0;  // firmware without the identity query, such as the factory build
  }
  require(revision == 0 || revision == origin, "当前主控版本不属于这次恢复事务。");

  if (revision == origin) {
    // The old firmware runs although writing had begun, so the flash has to be read in the
    // bootloader before the journal can be closed.
    if (current == kWriting) {
      applicationFor(true, origin);
      verifyOrRollBack(waitDevice(kBootloaderProduct, process().port, kBootloaderWaitSeconds),
                       journal, *backup);
      return;
    }
    // The rollback had already been verified and the old revision answers, so only the closing
    // steps are left.
    phase(journal, kRolledBack);
    finish(journalFile());
    return;
  }
  // Firmware that does not identify itself fits only an interrupted write; after a verified
  // rollback the old revision should have answered.
  require(current == kWriting, "键盘与恢复记录不一致。");
  bootloaderByHand(journal, *backup);
}

}  // namespace

// Any value but 35 gets 0xA200, so the revision must be settled before the call. The two ends lie
// 768 bytes apart (40704 and 41472).
std::size_t recoveryBoundary(int revision) { return revision == 35 ? 0x9F00 : 0xA200; }

void phase(Json& journal, const std::string& value) {
  journal["phase"] = value;
  jsonStore(backupFolder() / kReceiptName, journal);
  jsonStore(journalFile(), journal);
}

int recoveryOrigin(const Json& journal, const std::optional<Bytes>& backup) {
  const int revision = backup ? currentOfficeRevision(*backup) : 0;
  // A missing backup gives revision 0, and the short circuit then keeps the empty optional from
  // being dereferenced.
  require(revision != 0 && digest(*backup) == text(journal, "before"), "中断前的独立备份验证失败。");
  const auto from = journal.find("from");
  if (from != journal.end()) {
    // Compared as a double so that 35.0 passes while 35.5 is refused instead of being cut to 35. A
    // journal without "from" is accepted on its digest alone.
    require(from->is_number() && from->get<double>() == revision, "恢复记录与写前主控版本不符。");
  }
  return revision;
}

void rollbackFactory(const Bytes& backup, Json& journal) {
  stage("主控校验未通过，正在恢复刚才备份的 Velto…");
  const int origin = recoveryOrigin(journal, backup);
  sameDfu();
  const std::size_t boundary = recoveryBoundary(origin);
  std::array<std::uint8_t, kPageSize> page{};
  // The region above the boundary is compared in full twice before any page is written, so a
  // different keyboard or an unsteady read stops the rollback while the flash is still as found.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t offset = boundary; offset < kFlashSize; offset += kPageSize) {
      readPage(static_cast<std::int64_t>(offset), page);
      require(std::equal(page.begin(), page.end(), backup.begin() + static_cast<std::ptrdiff_t>(offset)),
              "当前设备保留区与独立备份不一致。");
    }
  }
  programThrough(backup, static_cast<std::int64_t>(boundary));
  require(readTwice() == backup, "回退校验失败。已保留本机备份，可重新打开恢复工具续作。");
  // Recorded before the restart: if the run stops in between, a resume that meets the old revision
  // closes the journal without writing again.
  phase(journal, kRollbackVerified);
  leaveDfu();
  checkAppAfter(origin);
  phase(journal, kRolledBack);
  finish(journalFile());
}

void doneKeys(Json& journal) {
  // The keymap step comes before the phase, so a failure here leaves factory-verified in place and
  // a resume runs the step again.
  configureVia(false);
  phase(journal, kComplete);
  finish(journalFile());
}

std::optional<std::string> recoveryTask(const std::optional<fs::path>& source) {
  std::optional<std::string> failure;
  try {
    startRun();
    // Decided anew under the lock and not by `source`; if the journal has gone since the dialog,
    // newRecovery() refuses the empty source.
    if (mayExist(journalFile())) {
      resume();
    } else {
      newRecovery(source);
    }
  } catch (const VeltoUpdate& error) {
    failure = error.what();
  }
  // The device handle has to be closed before libusb_exit() ends the context it belongs to; both
  // happen after success and failure alike.
  closeDfu();
  if (process().bus != nullptr) {
    libusb_exit(process().bus);
    process().bus = nullptr;
  }
  return failure;
}

}  // namespace velto::firmware

#include "firmware/transport/journal.h"

#include <uuid/uuid.h>

#include "firmware/transport/backup_store.h"
#include "firmware/transport/bootloader.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/image.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace fs = std::filesystem;

namespace {

bool canonicalUuid(const std::string& text) {
  uuid_t parsed;
  if (::uuid_parse(text.c_str(), parsed) != 0) return false;
  char canonical[37];
  ::uuid_unparse_upper(parsed, canonical);
  return text == canonical;
}

}  // namespace

bool holdsJournal(const fs::path& folder) { return mayExist(folder / kJournalName); }

fs::path journalFolder() {
  if (holdsJournal(sharedFolder())) {
    require(!holdsJournal(upgradeFolder()), "检测到两条未完成记录，请保留两套备份。");
    return sharedFolder();
  }
  return upgradeFolder();
}

Journal readJournal(const fs::path& file) {
  Journal journal;
  journal.file = file;
  auto record = jsonRead(file);
  require(record && record->is_object(), "未完成的恢复记录格式异常。");
  journal.record = std::move(*record);
  const nlohmann::json& fields = journal.record;

  auto id = fields.find("id");
  // The id names the backup's folder, so only the canonical form goes into a path.
  require(id != fields.end() && id->is_string() && canonicalUuid(id->get<std::string>()), "恢复记录损坏。");

  auto port = fields.find("port");
  require(port != fields.end() && port->is_string(), "恢复记录缺少物理端口。");
  process().port = port->get<std::string>();

  auto backup = readFile(file.parent_path() / id->get<std::string>() / "before.bin", kFlashSize + 1);
  auto before = fields.find("before");
  require(backup && originalRevision(*backup) != 0 && before != fields.end() && before->is_string() &&
              digest(*backup) == before->get<std::string>(),
          "无法验证这把键盘的独立备份。");
  journal.backup = std::move(*backup);

  auto to = fields.find("to");
  // Journals of the first upgraders carried no target and installed 34.
  // Read at full width: a narrower read could wrap a foreign number into range.
  std::int64_t target = 34;
  if (to != fields.end()) target = to->is_number_integer() ? to->get<std::int64_t>() : 0;
  require(target >= 34 && target <= 36, "恢复记录属于另一版本的升级器。");
  journal.to = static_cast<int>(target);

  auto phase = fields.find("phase");
  if (phase != fields.end() && phase->is_string()) journal.phase = phase->get<std::string>();
  return journal;
}

void restore(std::span<const std::uint8_t> backup, const fs::path& journal) {
  sameDfu();
  int revision = originalRevision(backup);
  require(revision != 0, "原始备份已损坏。");

  // Two full passes over everything the rollback leaves alone: only a flash
  // that is still this keyboard's outside the program region is written.
  std::uint8_t page[kPageSize];
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t offset = kProgramRegionEnd; offset < kFlashSize; offset += kPageSize) {
      readPage(static_cast<std::int64_t>(offset), Page(page, kPageSize));
      require(std::equal(page, page + kPageSize, backup.begin() + static_cast<std::ptrdiff_t>(offset)),
              "未写区域与备份不符，拒绝恢复。");
    }
  }

  programThrough(backup, kProgramRegionEnd);
  auto written = readTwice();
  require(std::equal(written.begin(), written.end(), backup.begin(), backup.end()), "写回原程序后双读校验不符。");

  auto record = jsonRead(journal);
  require(record && record->is_object(), "恢复日志不可用。");
  (*record)["phase"] = "restored";
  jsonStore(journal, *record);

  leaveDfu();
  checkAppAfter(revision);
  finish(journal);
  note("已恢复并确认：" + releaseName(revision));
}

}  // namespace velto::firmware

/*
 * Builds a throwaway world in a temporary folder: a simulated bus with one keyboard, the test bed
 * that presents it, and the paths a tool is given. update() deletes the previous probe report,
 * runs the tool to its end, splits libusb's lines from its standard error, reads the new report
 * and waits for the test bed to catch up. The probe file links the two processes: environment()
 * passes its path to the tool, and leftOpen() reads what the exit probe wrote there.
 */
#include "tests/real_usb/real_usb.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velto::testing {
namespace fs = std::filesystem;

RealUsbWorld::RealUsbWorld(const sim::KeyboardOptions& keyboard, sim::umockdev::Options options) {
  // Not /dev/shm: the test process runs under the preload, which sends every
  // open of a /dev path through the test bed.
  std::string pattern = (fs::temp_directory_path() / "velto-real-usb-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the folder's real name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  data_ = root_ / "data";
  probe_ = root_ / "left-open.txt";
  // Both objects use the same folder, so the bus is created there before the test bed is started
  // on it.
  bus_ = std::make_unique<sim::Bus>(sim::Bus::create(root_ / "bus", {keyboard}));
  testbed_ = std::make_unique<sim::umockdev::Testbed>(root_ / "bus", std::move(options));
}

RealUsbWorld::~RealUsbWorld() {
  // The test bed goes before the folder it works on. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  testbed_.reset();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> RealUsbWorld::environment(const std::vector<std::string>& extra) const {
  // A name in `extra` precedes the same name added below; getenv takes the first match, so the
  // caller's value wins.
  std::vector<std::string> env = extra;
  std::string asan = "verify_asan_link_order=0";
  // Appended after the inherited options because the last setting of a flag counts in ASan.
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
  env.insert(env.end(), {"XDG_DATA_HOME=" + data_.string(), "HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                         "LANG=C.UTF-8", "UMOCKDEV_DIR=" + testbed_->root(),
                         "LD_PRELOAD=libumockdev-preload.so.0:" VELTO_EXIT_PROBE_LIBRARY,
                         "VELTO_EXIT_PROBE=" + probe_.string(), "LIBUSB_DEBUG=2", "ASAN_OPTIONS=" + asan});
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  return env;
}

std::vector<std::string> RealUsbWorld::leftOpen() const {
  std::vector<std::string> lines;
  std::ifstream in(probe_);
  // The probe writes an empty file when nothing is open. A missing file therefore yields a line of
  // its own, so a crashed tool cannot pass a comparison with an empty list.
  if (!in) return {"(the tool did not reach its normal exit)"};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RealUsbWorld::takeLibusbLog(std::string& err) {
  std::vector<std::string> log;
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("libusb: ", 0) == 0) {
      log.push_back(line);
    } else {
      kept += line + "\n";
    }
  }
  err = kept;
  return log;
}

RealRun RealUsbWorld::update(const std::vector<std::string>& args, Input input, const std::string& answer) const {
  // Without this, a tool that dies early would be judged by the previous run's report.
  fs::remove(probe_);
  ToolRun run{.argv = {VELTO_REAL_UPDATE}, .environment = environment(), .input = input, .answer = answer};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  RealRun result;
  result.tool = runTool(run);
  result.libusbLog = takeLibusbLog(result.tool.err);
  result.leftOpen = leftOpen();
  awaitClosed();
  return result;
}

void RealUsbWorld::awaitClosed() const {
  // The test bed learns of closed descriptors a moment after the tool ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto open = [this] {
    for (const auto& n : testbed_->nodes()) {
      if (n.openNow > 0) return true;
    }
    return false;
  };
  // Gives up silently after five seconds; callers check openNow themselves.
  while (open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  testbed_->sync();
}

std::string normalized(const std::string& text, const fs::path& data) {
  std::string out = text;
  for (std::size_t at = out.find(data.string()); at != std::string::npos; at = out.find(data.string(), at)) {
    out.replace(at, data.string().size(), "DATA");
  }
  // Matches upper-case hex digits only; a lower-case UUID stays in the text.
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_replace(out, uuid, "ID");
}

}  // namespace velto::testing

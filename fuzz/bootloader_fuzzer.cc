// The bootloader protocol against a bootloader that answers with
// fuzzer-chosen bytes: attach and identify, then one operation.
// Input: byte 0 picks the operation (identify only, read a page, program
// pages, check the device is the same, leave, read the whole flash twice);
// bytes 1-2 (little-endian) its parameter: the page offset in steps of 16,
// or for programming the end offset (low 4 bits times 256; with bit 15 the
// low 15 bits as they are) and, with bit 14, an image one byte short; the
// rest is the reply script (fuzz/sim_keyboard.h).
// Besides not crashing, every failure is the tool's own, nothing is left
// open, no erase or write is sent before the bootloader identified itself or
// outside programming, every write follows the erase of its page and carries
// the image's bytes, pages are programmed downwards, and the flash ends with
// each page below the end offset as it was, erased or the image's, and every
// page above it untouched.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "firmware/transport/bootloader.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/process.h"
#include "fuzz/sim_keyboard.h"
#include "sim/buildset.h"

namespace {

using velto::fuzz::check;
using velto::sim::Bytes;
namespace firmware = velto::firmware;

enum Operation { identifyOnly, readOne, program, same, leave, readAll, operations };

constexpr std::uint8_t kErase = 0x5E;
constexpr std::uint8_t kWrite = 0x6A;
constexpr std::uint8_t kLeave = 0x83;

velto::fuzz::SimulatedKeyboard& keyboard() {
  static velto::fuzz::SimulatedKeyboard simulated([] {
    velto::sim::KeyboardOptions options;
    options.startInBootloader = true;
    return options;
  }());
  return simulated;
}

std::uint32_t addressOf(const Bytes& request) {
  std::uint32_t address = 0;
  for (int i = 3; i >= 0; --i) address = address << 8 | request[4 + i];
  return address;
}

void run(Operation operation, std::uint16_t parameter, const Bytes& image, std::int64_t end) {
  firmware::connectDfu(firmware::findDevice(firmware::kBootloaderProduct, firmware::process().port, false));
  std::uint8_t page[firmware::kPageSize];
  switch (operation) {
    case readOne: firmware::readPage(std::int64_t{parameter} * 16, firmware::Page(page, sizeof page)); break;
    case program: firmware::programThrough(image, end); break;
    case same: firmware::sameDfu(); break;
    case leave: firmware::leaveDfu(); break;
    case readAll: firmware::readTwice(); break;
    default: break;
  }
}

// Sent bulk requests of the writing kinds, in order.
std::vector<Bytes> writes() {
  std::vector<Bytes> found;
  for (const velto::fuzz::Sent& request : velto::fuzz::sent()) {
    if (!request.hid && !request.bytes.empty() &&
        (request.bytes[0] == kErase || request.bytes[0] == kWrite || request.bytes[0] == kLeave))
      found.push_back(request.bytes);
  }
  return found;
}

void checkProgramming(const std::vector<Bytes>& requests, const Bytes& image, std::int64_t end) {
  std::int64_t previous = end;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Bytes& request = requests[i];
    check(request[0] != kLeave);
    const std::int64_t offset = std::int64_t{addressOf(request)} - firmware::kFlashBase;
    check(offset >= 0 && offset % 256 == 0 && offset < end);
    if (request[0] == kErase) {
      check(offset < previous);
      previous = offset;
    } else {
      check(i > 0 && requests[i - 1][0] == kErase && addressOf(requests[i - 1]) == addressOf(request));
      check(request.size() == 268 && std::equal(request.begin() + 12, request.end(), image.begin() + offset));
    }
  }
}

// Page by page in place: a copy of every page would cost more than the run.
void checkFlash(const Bytes& before, const Bytes& after, const Bytes& image, std::int64_t end) {
  static const Bytes erased(256, 0xFF);
  auto pageOf = [&](const Bytes& flash, std::size_t offset) {
    return std::equal(after.begin() + offset, after.begin() + offset + 256, flash.begin() + offset);
  };
  for (std::size_t offset = 0; offset < before.size(); offset += 256) {
    if (pageOf(before, offset)) continue;
    check(static_cast<std::int64_t>(offset) < end &&
          (std::equal(erased.begin(), erased.end(), after.begin() + offset) || pageOf(image, offset)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes flash = velto::sim::revisionImage(36);
  static const Bytes otherImage = velto::sim::revisionImage(35);
  // A copy of a whole image per execution would cost more than the run.
  static const Bytes shortImage(otherImage.begin(), otherImage.end() - 1);

  velto::fuzz::Input input(data, size);
  const auto operation = static_cast<Operation>(input.byte() % operations);
  const std::uint16_t parameter = static_cast<std::uint16_t>(input.byte() | input.byte() << 8);
  const std::int64_t end = parameter & 0x8000 ? parameter & 0x7FFF : (parameter & 0xF) * 256;
  const Bytes& image = parameter & 0x4000 ? shortImage : otherImage;
  const auto script = velto::fuzz::replyScript(input, 1100);

  velto::fuzz::SimulatedKeyboard& simulated = keyboard();
  simulated.use();
  simulated.bus().scriptReplies(script);
  check(libusb_init(&firmware::process().bus) == 0);
  firmware::process().port = "1.1";
  try {
    run(operation, parameter, image, end);
  } catch (const firmware::VeltoUpdate&) {
    // Every refusal is the tool's own failure; anything else ends the run.
  }
  firmware::closeDfu();
  libusb_exit(firmware::process().bus);
  firmware::process().bus = nullptr;

  const velto::sim::ResourceCounters resources = simulated.bus().resources();
  check(resources.referencesHeld() == 0 && resources.handlesOpen() == 0);
  const std::vector<Bytes> requests = writes();
  if (requests.empty()) return 0;
  check(!velto::fuzz::sent().empty() && velto::fuzz::sent().front().bytes == Bytes({0x01, 0x00}));
  if (operation == leave) {
    check(requests.size() == 1 && requests[0][0] == kLeave);
  } else {
    check(operation == program);
    checkProgramming(requests, image, end);
    checkFlash(flash, simulated.bus().flash(), image, end);
  }
  simulated.recreate();
  return 0;
}

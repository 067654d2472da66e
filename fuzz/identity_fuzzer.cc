// The identity query and the bootloader switch (applicationFor) against a
// keyboard that answers with fuzzer-chosen reports.
// Input: byte 0 picks the firmware the keyboard runs (low 3 bits: revision
// 33, 34, 35, 36 or the factory build, which names the HID product) and,
// in bit 3, whether to switch to the bootloader; byte 1 is the expected
// revision; the rest is the reply script (fuzz/sim_keyboard.h), whose first
// entry answers the identity query.
// Besides not crashing, the call must take the first report that is a
// well-formed identity reply and nothing else, refuse a revision whose
// product does not fit, send the switch only when every check passed, and
// leave no HID handle open.
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "fuzz/sim_keyboard.h"

namespace {

using velto::fuzz::check;
using velto::sim::Bytes;

struct Firmware {
  int revision;
  bool factory;
};
constexpr Firmware kFirmware[] = {{33, false}, {34, false}, {35, false}, {36, false}, {0, true}};

velto::fuzz::SimulatedKeyboard& keyboard(int which) {
  static std::map<int, std::unique_ptr<velto::fuzz::SimulatedKeyboard>> made;
  auto& slot = made[which];
  if (!slot) {
    velto::sim::KeyboardOptions options;
    options.revision = kFirmware[which].factory ? 36 : kFirmware[which].revision;
    options.factory = kFirmware[which].factory;
    slot = std::make_unique<velto::fuzz::SimulatedKeyboard>(options);
  }
  return *slot;
}

// The revision of a well-formed identity reply, 0 for any other report.
int identity(const Bytes& report) {
  if (report.size() != 32 || report[0] != 0x00 || std::memcmp(&report[1], "RPLMV", 5) != 0 || report[6] != 0x01)
    return 0;
  if (std::memcmp(&report[22], "OFFICE", 6) != 0) return 0;
  return report[7];
}

// What the model itself answers to the identity query.
Bytes ownIdentity(const Firmware& firmware) {
  if (firmware.factory) return {};
  Bytes reply(32, 0x00);
  std::memcpy(&reply[1], "RPLMV", 5);
  reply[6] = 0x01;
  reply[7] = static_cast<std::uint8_t>(firmware.revision);
  std::memcpy(&reply[22], "OFFICE", 6);
  return reply;
}

bool isBootSwitch(const velto::fuzz::Sent& request) {
  return request.hid && request.bytes.size() == 33 && request.bytes[1] == 0x03 &&
         std::memcmp(&request.bytes[2], "BOOT", 4) == 0;
}

std::string failureOf(bool enter, int expected, std::optional<int>& revision) {
  try {
    revision = velto::firmware::applicationFor(enter, expected);
  } catch (const velto::firmware::VeltoUpdate& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velto::fuzz::Input input(data, size);
  const std::uint8_t setup = input.byte();
  const int which = (setup & 7) % 5;
  const bool enter = (setup & 8) != 0;
  const int expected = input.byte();
  const auto script = velto::fuzz::replyScript(input, 80);

  velto::fuzz::SimulatedKeyboard& simulated = keyboard(which);
  simulated.use();
  simulated.bus().scriptReplies(script);
  std::optional<int> revision;
  const std::string failure = failureOf(enter, expected, revision);

  // The first well-formed reply to the query decides; a revision of 0 is no reply.
  const Firmware& firmware = kFirmware[which];
  std::vector<Bytes> answers;
  if (!script.empty()) answers = script[0].own ? std::vector<Bytes>{ownIdentity(firmware)} : script[0].replies;
  int replied = 0;
  for (const Bytes& report : answers) {
    if ((replied = identity(report)) != 0) break;
  }
  const bool veltoProduct = !firmware.factory && firmware.revision >= 35;
  bool switched = false;
  for (const velto::fuzz::Sent& request : velto::fuzz::sent()) switched = switched || isBootSwitch(request);

  if (replied == 0) {
    check(failure == "Velto 未返回办公固件身份。");
  } else if ((replied == 35 || replied == 36) != veltoProduct) {
    check(failure == "USB 产品与固件标识不匹配。");
  } else if (enter && !(expected == 0 ? replied >= 33 && replied <= 35 : replied == expected)) {
    check(failure == "此构建不在升级名单中。");
  } else {
    check(failure.empty() && revision == replied);
  }
  check(switched == (enter && failure.empty()));
  check(simulated.bus().resources().handlesOpen() == 0);

  // The switch sends the keyboard to its bootloader; plug it back in.
  if (switched) {
    simulated.bus().unplug();
    simulated.bus().plug();
  }
  return 0;
}

/*
 * Works out the answer to one request at a time, for the bootloader and for the running firmware,
 * and keeps no state between calls. The bootloader side acts on the flash at once through
 * FlashMemory. The firmware side only reads the keymaps it is given and hands a requested change
 * back in its answer, for the caller to apply. Both name the request's kind for the counters, also
 * when they refuse it.
 */
#include "sim/firmware.h"

#include <algorithm>
#include <cstring>

namespace velto::sim::detail {
namespace {

std::uint32_t little32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t little16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Flash offset of a page-aligned absolute address of `pages` whole pages, or
// nullopt when it lies outside the flash.
std::optional<std::size_t> pageOffset(std::uint32_t address, std::uint64_t pages) {
  // Checked first, because the unsigned subtraction below would wrap for an address under the
  // base.
  if (address < kFlashBase) return std::nullopt;
  std::uint64_t offset = address - kFlashBase;
  // The sum is done in 64 bits: a page count near 2^32, taken straight from a request, can't wrap
  // round and pass.
  if (offset % kPageSize != 0 || pages == 0 || offset + pages * kPageSize > kFlashSize) return std::nullopt;
  return static_cast<std::size_t>(offset);
}

struct Command {
  std::uint8_t byte;
  std::size_t length;
  const char* kind;
};
// The length is that of the whole request: 268 for writePage is a 12-byte header and a 256-byte
// page.
constexpr Command kCommands[] = {
    {0x01, 2, "identify"}, {0x72, 10, "readPage"}, {0x5E, 12, "erasePage"}, {0x6A, 268, "writePage"},
    {0x83, 8, "leave"},
};

}  // namespace

BootloaderAnswer bootloaderRequest(const Bytes& request, const BootloaderLook& look, FlashMemory& flash,
                                   bool corruptWrite) {
  std::uint8_t byte = request.empty() ? 0 : request[0];
  BootloaderAnswer refused{{byte, 0x01}, "badRequest", false};
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    // Byte and exact length must both match. The fixed offsets read below rely on this, as nothing
    // checks the size again. An empty request counts as byte 0, which no entry has.
    if (c.byte == byte && c.length == request.size()) command = &c;
  }
  if (!command) return refused;

  BootloaderAnswer answer{{byte, 0x00}, command->kind, false};
  switch (byte) {
    case 0x01: {
      Bytes identity = look.identify;
      // Pads or cuts the identity so that the reply is 16 bytes whatever the look holds: command,
      // status and 14 more.
      identity.resize(14, 0x00);
      answer.reply.insert(answer.reply.end(), identity.begin(), identity.end());
      return answer;
    }
    case 0x72: {
      auto offset = pageOffset(little32(request, 4), 1);
      // The length field has two bytes here but four in writePage.
      if (!offset || little16(request, 8) != kPageSize) return refused;
      Bytes page = flash.read(*offset, kPageSize);
      answer.reply.insert(answer.reply.end(), page.begin(), page.end());
      return answer;
    }
    case 0x5E: {
      std::uint32_t pages = little32(request, 8);
      auto offset = pageOffset(little32(request, 4), pages);
      if (!offset) return refused;
      // pageOffset has bounded the page count by now, so this buffer can't be larger than the
      // flash.
      flash.write(*offset, Bytes(pages * kPageSize, kErased));
      return answer;
    }
    case 0x6A: {
      auto offset = pageOffset(little32(request, 4), 1);
      if (!offset || little32(request, 8) != kPageSize) return refused;
      // Programming only clears bits: a page that was not erased first ends
      // up holding the AND of old and new bytes, as real flash does.
      Bytes page = flash.read(*offset, kPageSize);
      for (std::size_t i = 0; i < kPageSize; ++i) page[i] &= request[12 + i];
      // The reply still reports success, so only reading the page back shows the wrong bit.
      if (corruptWrite) page[kPageSize / 2] ^= 0x01;
      flash.write(*offset, page);
      return answer;
    }
    // A command added to kCommands without a case of its own would land here and leave the
    // bootloader.
    default:  // 0x83
      answer.leave = true;
      return answer;
  }
}

std::string productString(const Firmware& firmware, const ApplicationLook& look) {
  if (look.productString) return *look.productString;
  // Revision 34 still says RP63 and 35 is the first to say Velto; factory firmware says RP63
  // whatever its revision.
  return !firmware.factory && firmware.revision >= 35 ? "Velto" : "RP63";
}

namespace {

Bytes identityReply(const Firmware& firmware, const ApplicationLook& look) {
  Bytes reply(32, 0x00);
  std::memcpy(&reply[1], "RPLMV", 5);
  reply[6] = look.identityReply == IdentityReply::wrongMarker ? 0x02 : 0x01;
  reply[7] = static_cast<std::uint8_t>(look.reportedRevision.value_or(firmware.revision));
  std::memcpy(&reply[8], "WB32FQ95 R63", 12);  // bytes the host does not read
  std::memcpy(&reply[22], look.identityReply == IdentityReply::noOffice ? "HOME\0\0" : "OFFICE", 6);
  // Resizing comes last, when the fields are in place; the last of them ends at byte 27, so even
  // the 31-byte reply keeps them all.
  if (look.identityReply == IdentityReply::short31) reply.resize(31);
  if (look.identityReply == IdentityReply::long64) reply.resize(64, 0x00);
  return reply;
}

bool isBootSwitch(const Bytes& report) {
  // The tail must be all zero: a report with anything after BOOT goes on to via() as an unknown
  // command.
  return report[0] == 0x03 && std::memcmp(&report[1], "BOOT", 4) == 0 &&
         std::all_of(report.begin() + 5, report.end(), [](std::uint8_t b) { return b == 0; });
}

// The published VIA messages the keyboard's firmware answers. A reply starts
// with the request; unknown commands come back with 0xFF in byte 0.
ApplicationAnswer via(const ApplicationLook& look, const Bytes& report, const Bytes& keymap, const Bytes& encoders) {
  ApplicationAnswer answer;
  Bytes reply = report;
  switch (report[0]) {
    case 0x01:
      answer.kind = "viaProtocol";
      reply[1] = static_cast<std::uint8_t>(look.viaProtocol >> 8);
      reply[2] = static_cast<std::uint8_t>(look.viaProtocol);
      break;
    case 0x02:
      // Another value id is echoed unchanged, without the 0xFF that marks an unknown command.
      if (report[1] != 0x04) {
        answer.kind = "otherReport";
        break;
      }
      answer.kind = "viaFirmwareVersion";
      // High byte first: version 1 fills bytes 2 to 5 with 0, 0, 0, 1.
      for (int b = 0; b < 4; ++b) reply[2 + b] = static_cast<std::uint8_t>(look.viaFirmwareVersion >> (24 - 8 * b));
      break;
    case 0x11:
      answer.kind = "viaLayerCount";
      reply[1] = look.viaLayers;
      break;
    case 0x04:
    case 0x05: {
      bool set = report[0] == 0x05;
      answer.kind = set ? "viaSetKeycode" : "viaGetKeycode";
      int layer = report[1], row = report[2], column = report[3];
      // Out of range, a get answers keycode 0, while a set is echoed as if it had worked but
      // carries no keyChange.
      if (layer >= kLayers || row >= kRows || column >= kColumns) {
        if (!set) reply[4] = reply[5] = 0x00;
        break;
      }
      // Layer 3, row 0, column 1 gives 24 * 3 + 2 = 74; the high byte of the keycode sits there
      // and the low byte at 75.
      std::size_t at = keymapOffset(layer, row, column);
      if (set) {
        answer.keyChange = KeyChange{layer, row, column, static_cast<std::uint16_t>(report[4] << 8 | report[5])};
      } else {
        reply[4] = keymap[at];
        reply[5] = keymap[at + 1];
      }
      break;
    }
    case 0x14:
    case 0x15: {
      // dynamic_keymap_get_encoder / set_encoder: layer, encoder, clockwise
      // (0 or 1), then the keycode in bytes 4 and 5.
      bool set = report[0] == 0x15;
      answer.kind = set ? "viaSetEncoder" : "viaGetEncoder";
      int layer = report[1], encoder = report[2];
      bool clockwise = report[3] != 0;
      if (layer >= kLayers || encoder >= kEncoders) {
        if (!set) reply[4] = reply[5] = 0x00;
        break;
      }
      // Layer 0, encoder 1, clockwise gives 4 + 2 = 6.
      std::size_t at = encoderOffset(layer, encoder, clockwise);
      if (set) {
        answer.encoderChange =
            EncoderChange{layer, encoder, clockwise, static_cast<std::uint16_t>(report[4] << 8 | report[5])};
      } else {
        reply[4] = encoders[at];
        reply[5] = encoders[at + 1];
      }
      break;
    }
    default:
      answer.kind = "otherReport";
      reply[0] = 0xFF;
  }
  answer.reply = reply;
  return answer;
}

}  // namespace

ApplicationAnswer applicationReport(const Firmware& firmware, const ApplicationLook& look, const Bytes& report,
                                    const Bytes& keymap, const Bytes& encoders) {
  // Factory firmware knows neither the identity query nor the boot switch, so for it both fall
  // through to via().
  if (!firmware.factory) {
    if (report[0] == 0x00) {
      ApplicationAnswer answer;
      answer.kind = "identityQuery";
      // With IdentityReply::none the query is still counted, but no reply is set.
      if (look.identityReply != IdentityReply::none) answer.reply = identityReply(firmware, look);
      return answer;
    }
    if (isBootSwitch(report)) {
      ApplicationAnswer answer;
      answer.kind = "bootSwitch";
      answer.switchToBootloader = true;
      return answer;
    }
  }
  ApplicationAnswer answer = via(look, report, keymap, encoders);
  // Only the counter name changes: the reply keeps the 0xFF of an unknown command.
  if (firmware.factory && report[0] == 0x00) answer.kind = "identityQuery";
  return answer;
}

}  // namespace velto::sim::detail

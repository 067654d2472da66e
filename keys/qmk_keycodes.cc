#include "keys/qmk_keycodes.h"

#include <array>

namespace velto::keys {
namespace {

constexpr std::uint8_t none = 0;

// Usage 0x00..0xFF of the keyboard page to the Linux code, as the kernel's
// HID input driver maps them (0: no key).
constexpr std::array<std::uint8_t, 256> keyboardPage = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,   //
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,    //
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,   //
    27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,   //
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,  //
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,   //
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,  //
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,  //
    115, 114, none, none, none, 121, none, 89, 93, 124, 92, 94, 95, none, none, none,  //
    122, 123, 90,  91,  85,  none, none, none, none, none, none, none, 111, none, none, none,
    none, none, none, none, none, none, none, none, none, none, none, none, none, none, none, none,
    none, none, none, none, none, none, 179, 180, none, none, none, none, none, none, none, none,
    none, none, none, none, none, none, none, none, none, none, none, none, none, none, none, none,
    none, none, none, none, none, none, none, none, 111, none, none, none, none, none, none, none,
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113,  //
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, none, none, none, none,
};

// QMK's media keycodes (0xA5..0xBE range it calls KC_AUDIO_* / KC_MEDIA_*),
// the consumer usage each is sent as, and the Linux code of that usage.
struct Media {
  std::uint16_t qmk;
  std::uint16_t usage;
  std::uint16_t linux;
};
constexpr Media media[] = {
    {0xA8, 0x00E2, 113},  // mute
    {0xA9, 0x00E9, 115},  // volume up
    {0xAA, 0x00EA, 114},  // volume down
    {0xAB, 0x00B5, 163},  // next track
    {0xAC, 0x00B6, 165},  // previous track
    {0xAD, 0x00B7, 166},  // stop
    {0xAE, 0x00CD, 164},  // play / pause
    {0xBB, 0x00B3, 208},  // fast forward
    {0xBC, 0x00B4, 168},  // rewind
};

}  // namespace

std::optional<HidUsage> hidUsageOf(std::uint16_t qmk) {
  // Basic keycodes are the keyboard page's usages themselves: letters to the
  // application key (0x04..0xA4) and the eight modifiers (0xE0..0xE7).
  if ((qmk >= 0x04 && qmk <= 0xA4) || (qmk >= 0xE0 && qmk <= 0xE7))
    return HidUsage{HidPage::keyboard, qmk};
  for (const Media& m : media)
    if (m.qmk == qmk) return HidUsage{HidPage::consumer, m.usage};
  return std::nullopt;
}

std::optional<std::uint16_t> linuxCodeOf(HidUsage usage) {
  if (usage.page == HidPage::keyboard) {
    if (usage.usage >= keyboardPage.size() || keyboardPage[usage.usage] == none) return std::nullopt;
    return keyboardPage[usage.usage];
  }
  for (const Media& m : media)
    if (m.usage == usage.usage) return m.linux;
  return std::nullopt;
}

std::optional<std::uint16_t> linuxCodeOfQmk(std::uint16_t qmk) {
  auto usage = hidUsageOf(qmk);
  return usage ? linuxCodeOf(*usage) : std::nullopt;
}

}  // namespace velto::keys

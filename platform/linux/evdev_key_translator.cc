/*
 * Turns evdev key transitions into the recorder's event records. Constant tables, expanded at
 * compile time into arrays indexed by evdev code, give the virtual key code or media key type. The
 * translator keeps which keys are down and what the last Caps Lock press left; translate updates
 * these first and then builds one of four kinds of record: Caps Lock, another modifier, a media
 * key or a plain key. Because of that memory, transitions must arrive in order, and a release that
 * never arrives leaves its key held until reset.
 */
#include "platform/linux/evdev_key_translator.h"

#include <linux/input-event-codes.h>

#include <array>

namespace velto::platform {
namespace {

#ifndef KEY_DO_NOT_DISTURB
// Supplied when the kernel headers lack it. The value is below 0x300, so it fits the lookup
// arrays.
#define KEY_DO_NOT_DISTURB 0x24f
#endif

// One row of either table; the second field is a virtual key code in one and a media key type in
// the other.
struct Mapping {
  std::uint16_t evdev;
  std::uint16_t code;
};

// evdev code -> virtual key code of the recorder's key table. Keys without
// an evdev twin of their own follow where the desktop maps the PC key: the
// Insert key is "Help", Num Lock is the keypad's Clear key. The standard
// Globe key (KEY_KBD_LAYOUT_NEXT) is the Fn key, as the Globe reader takes
// it, so that its window event and the reader's edge meet in one held key.
constexpr Mapping keyMappings[] = {
    {KEY_A, 0},           {KEY_S, 1},          {KEY_D, 2},           {KEY_F, 3},          {KEY_H, 4},
    {KEY_G, 5},           {KEY_Z, 6},          {KEY_X, 7},           {KEY_C, 8},          {KEY_V, 9},
    {KEY_102ND, 10},      {KEY_B, 11},         {KEY_Q, 12},          {KEY_W, 13},         {KEY_E, 14},
    {KEY_R, 15},          {KEY_Y, 16},         {KEY_T, 17},          {KEY_1, 18},         {KEY_2, 19},
    {KEY_3, 20},          {KEY_4, 21},         {KEY_6, 22},          {KEY_5, 23},         {KEY_EQUAL, 24},
    {KEY_9, 25},          {KEY_7, 26},         {KEY_MINUS, 27},      {KEY_8, 28},         {KEY_0, 29},
    {KEY_RIGHTBRACE, 30}, {KEY_O, 31},         {KEY_U, 32},          {KEY_LEFTBRACE, 33}, {KEY_I, 34},
    {KEY_P, 35},          {KEY_ENTER, 36},     {KEY_L, 37},          {KEY_J, 38},         {KEY_APOSTROPHE, 39},
    {KEY_K, 40},          {KEY_SEMICOLON, 41}, {KEY_BACKSLASH, 42},  {KEY_COMMA, 43},     {KEY_SLASH, 44},
    {KEY_N, 45},          {KEY_M, 46},         {KEY_DOT, 47},        {KEY_TAB, 48},       {KEY_SPACE, 49},
    {KEY_GRAVE, 50},      {KEY_BACKSPACE, 51}, {KEY_ESC, 53},        {KEY_RIGHTMETA, 54}, {KEY_LEFTMETA, 55},
    {KEY_LEFTSHIFT, 56},  {KEY_CAPSLOCK, 57},  {KEY_LEFTALT, 58},    {KEY_LEFTCTRL, 59},  {KEY_RIGHTSHIFT, 60},
    {KEY_RIGHTALT, 61},   {KEY_RIGHTCTRL, 62}, {KEY_FN, 63},         {KEY_F17, 64},       {KEY_KPDOT, 65},
    {KEY_KPASTERISK, 67}, {KEY_KPPLUS, 69},    {KEY_NUMLOCK, 71},    {KEY_KPSLASH, 75},   {KEY_KPENTER, 76},
    {KEY_KPMINUS, 78},    {KEY_F18, 79},       {KEY_F19, 80},        {KEY_KPEQUAL, 81},   {KEY_KP0, 82},
    {KEY_KP1, 83},        {KEY_KP2, 84},       {KEY_KP3, 85},        {KEY_KP4, 86},       {KEY_KP5, 87},
    {KEY_KP6, 88},        {KEY_KP7, 89},       {KEY_F20, 90},        {KEY_KP8, 91},       {KEY_KP9, 92},
    {KEY_YEN, 93},        {KEY_RO, 94},        {KEY_KPCOMMA, 95},    {KEY_F5, 96},        {KEY_F6, 97},
    {KEY_F7, 98},         {KEY_F3, 99},        {KEY_F8, 100},        {KEY_F9, 101},       {KEY_HANJA, 102},
    {KEY_F11, 103},       {KEY_HANGEUL, 104},  {KEY_F13, 105},       {KEY_F16, 106},      {KEY_F14, 107},
    {KEY_F10, 109},       {KEY_COMPOSE, 110},  {KEY_F12, 111},       {KEY_F15, 113},      {KEY_HELP, 114},
    {KEY_INSERT, 114},    {KEY_HOME, 115},     {KEY_PAGEUP, 116},    {KEY_DELETE, 117},   {KEY_F4, 118},
    {KEY_END, 119},       {KEY_F2, 120},       {KEY_PAGEDOWN, 121},  {KEY_F1, 122},       {KEY_LEFT, 123},
    {KEY_RIGHT, 124},     {KEY_DOWN, 125},     {KEY_UP, 126},        {KEY_SEARCH, 129},   {KEY_ALL_APPLICATIONS, 131},
    {KEY_SCALE, 160},     {KEY_DICTATE, 176},  {KEY_VOICECOMMAND, 176}, {KEY_DO_NOT_DISTURB, 178},
    {KEY_KBD_LAYOUT_NEXT, 63},
};

// evdev code -> system-defined key type. The volume keys arrive this way
// too, as they do from the media row of a desktop keyboard.
constexpr Mapping mediaMappings[] = {
    {KEY_VOLUMEUP, 0},          {KEY_VOLUMEDOWN, 1},     {KEY_BRIGHTNESSUP, 2},    {KEY_BRIGHTNESSDOWN, 3},
    {KEY_MUTE, 7},              {KEY_EJECTCD, 14},       {KEY_EJECTCLOSECD, 14},   {KEY_SWITCHVIDEOMODE, 15},
    {KEY_PLAYPAUSE, 16},        {KEY_PLAY, 16},          {KEY_PLAYCD, 16},         {KEY_PAUSECD, 16},
    {KEY_NEXTSONG, 17},         {KEY_PREVIOUSSONG, 18},  {KEY_FASTFORWARD, 19},    {KEY_REWIND, 20},
    {KEY_KBDILLUMUP, 21},       {KEY_KBDILLUMDOWN, 22},  {KEY_KBDILLUMTOGGLE, 23},
};

// Marks an empty slot. Zero could not serve, because it is a real value in both tables: the A key
// and volume up.
constexpr std::uint16_t none = 0xFFFF;

// Spreads the rows over an array so that a lookup is one index. As this runs at compile time, a
// row with an evdev code of 0x300 or more fails to build. Should two rows name the same evdev
// code, the later one wins.
template <std::size_t count>
constexpr std::array<std::uint16_t, 0x300> indexByEvdev(const Mapping (&mappings)[count]) {
  std::array<std::uint16_t, 0x300> table{};
  table.fill(none);
  for (const Mapping& m : mappings) table[m.evdev] = m.code;
  return table;
}

constexpr auto keyTable = indexByEvdev(keyMappings);
constexpr auto mediaTable = indexByEvdev(mediaMappings);

// A modifier key: its side bit and its family's device-independent bit.
struct SideKey {
  std::uint16_t evdev;
  // Zero for the Fn and Globe keys, which set only their family bit.
  std::uint64_t side;
  std::uint64_t family;
};

// Fn and Globe share a family, so its bit stays set until both are up.
constexpr SideKey sideKeys[] = {
    {KEY_LEFTCTRL, 0x1, modifier_flag::control},    {KEY_RIGHTCTRL, 0x2000, modifier_flag::control},
    {KEY_LEFTALT, 0x20, modifier_flag::option},     {KEY_RIGHTALT, 0x40, modifier_flag::option},
    {KEY_LEFTSHIFT, 0x2, modifier_flag::shift},     {KEY_RIGHTSHIFT, 0x4, modifier_flag::shift},
    {KEY_LEFTMETA, 0x8, modifier_flag::command},    {KEY_RIGHTMETA, 0x10, modifier_flag::command},
    {KEY_FN, 0, modifier_flag::function},           {KEY_KBD_LAYOUT_NEXT, 0, modifier_flag::function},
};

// Only these families are taken from the server's state. The Fn bit comes solely from keys seen
// down, and Caps Lock is added by the callers of flags.
constexpr std::uint64_t reportedFamilies =
    modifier_flag::shift | modifier_flag::control | modifier_flag::option | modifier_flag::command;

const SideKey* sideKeyFor(std::uint16_t code) {
  for (const SideKey& key : sideKeys) {
    if (key.evdev == code) return &key;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> virtualKeyCode(std::uint16_t evdevCode) {
  // The size test comes first, as it guards the array index.
  if (evdevCode >= keyTable.size() || keyTable[evdevCode] == none) return std::nullopt;
  return keyTable[evdevCode];
}

std::optional<std::int64_t> mediaKeyType(std::uint16_t evdevCode) {
  if (evdevCode >= mediaTable.size() || mediaTable[evdevCode] == none) return std::nullopt;
  return mediaTable[evdevCode];
}

// Searches the rows in order, so the order of keys sharing a code matters: 114 gives KEY_HELP
// rather than KEY_INSERT, and 63 gives KEY_FN.
std::optional<std::uint16_t> evdevCode(std::uint16_t virtualKeyCode) {
  for (const Mapping& m : keyMappings) {
    if (m.code == virtualKeyCode) return m.evdev;
  }
  return std::nullopt;
}

std::uint64_t EvdevKeyTranslator::currentFlags(std::uint64_t reportedModifiers, bool capsLock) const {
  // No key is moving here, so no family is held back from the reported bits.
  return flags({.modifiers = reportedModifiers}, 0) | (capsLock ? modifier_flag::capsLock : 0);
}

// Joins the reported families with the keys seen down. Suppose both Ctrl keys are down and the
// left one is released while the server still reports control: the reported bit is masked out, the
// right key puts it back, and the result is 0x40000 | 0x2000 = 0x42000. When the right key goes
// too, the result is 0.
std::uint64_t EvdevKeyTranslator::flags(const EvdevKeyInput& input, std::uint64_t changingFamily) const {
  // The family of a modifier key that moves now comes from the keys seen
  // alone, since the reported bits still hold the state before the event.
  std::uint64_t result = input.modifiers & reportedFamilies & ~changingFamily;
  for (const SideKey& key : sideKeys) {
    if (down_[key.evdev]) result |= key.side | key.family;
  }
  return result;
}

KeyEvent EvdevKeyTranslator::translate(const EvdevKeyInput& input) {
  // Codes beyond the bitset share slot 0, which is never marked down, so such keys are never taken
  // for repeats.
  const std::size_t slot = input.code < codeCount ? input.code : 0;
  const bool repeat = input.press && slot != 0 && down_[slot];
  // Must come after the repeat test, which needs the old state, and before flags, which must see
  // the new one.
  if (slot != 0) down_[slot] = input.press;

  KeyEvent event;
  if (input.code == KEY_CAPSLOCK) {
    // Only a press toggles; its release and repeats keep what it left.
    if (input.press && !repeat) capsLock_ = !input.capsLock;
    // The remembered state wins over the reported one: when a press turns the lock off, the
    // release may still report it on, yet the record says off. With no press seen, the reported
    // state is used.
    const bool locked = capsLock_.value_or(input.capsLock);
    event.type = KeyEvent::flagsChanged;
    event.keyCode = 57;
    event.modifierFlags = flags(input, 0) | (locked ? modifier_flag::capsLock : 0);
    return event;
  }

  const std::uint64_t lock = input.capsLock ? modifier_flag::capsLock : 0;
  if (const SideKey* key = sideKeyFor(input.code)) {
    event.type = KeyEvent::flagsChanged;
    // Safe to dereference because each key in sideKeys also has a row in keyMappings; a new
    // modifier needs both.
    event.keyCode = *virtualKeyCode(input.code);
    event.modifierFlags = flags(input, key->family) | lock;
    return event;
  }

  event.modifierFlags = flags(input, 0) | lock;
  if (auto type = mediaKeyType(input.code)) {
    event.type = KeyEvent::systemDefined;
    event.subtype = KeyEvent::auxControlButton;
    // Play/pause is type 16, so a press gives 0x100A00, a repeat of it 0x100A01 and the release
    // 0x100B00.
    event.data1 = *type << 16 | (input.press ? KeyEvent::mediaKeyDown : KeyEvent::mediaKeyUp) << 8 | (repeat ? 1 : 0);
    return event;
  }
  event.type = input.press ? KeyEvent::keyDown : KeyEvent::keyUp;
  // A key without a name keeps an identity of its own: KEY_SYSRQ, 99, becomes 0x8063.
  event.keyCode = virtualKeyCode(input.code).value_or(unnamedKeyCode(input.code));
  event.isARepeat = repeat;
  return event;
}

}  // namespace velto::platform

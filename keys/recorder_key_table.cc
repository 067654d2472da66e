#include "keys/recorder_key_table.h"

#include <array>

#include "keys/linux_key_codes.h"

namespace velto::keys {
namespace {

using namespace code;

struct Mapping {
  std::uint16_t linuxCode;
  std::uint16_t code;
};

// Linux code -> virtual key code of the recorder's key table. Keys without
// a Linux twin of their own follow where the desktop maps the PC key: the
// Insert key is "Help", Num Lock is the keypad's Clear key. The standard
// Globe key (KEY_KBD_LAYOUT_NEXT) is the Fn key, as the Globe reader takes
// it, so that its window event and the reader's edge meet in one held key.
// Where several Linux keys share a virtual key, the first one stands for it.
constexpr Mapping keyMappings[] = {
    {key_a, 0},           {key_s, 1},          {key_d, 2},           {key_f, 3},          {key_h, 4},
    {key_g, 5},           {key_z, 6},          {key_x, 7},           {key_c, 8},          {key_v, 9},
    {key_102nd, 10},      {key_b, 11},         {key_q, 12},          {key_w, 13},         {key_e, 14},
    {key_r, 15},          {key_y, 16},         {key_t, 17},          {key_1, 18},         {key_2, 19},
    {key_3, 20},          {key_4, 21},         {key_6, 22},          {key_5, 23},         {key_equal, 24},
    {key_9, 25},          {key_7, 26},         {key_minus, 27},      {key_8, 28},         {key_0, 29},
    {key_rightbrace, 30}, {key_o, 31},         {key_u, 32},          {key_leftbrace, 33}, {key_i, 34},
    {key_p, 35},          {key_enter, 36},     {key_l, 37},          {key_j, 38},         {key_apostrophe, 39},
    {key_k, 40},          {key_semicolon, 41}, {key_backslash, 42},  {key_comma, 43},     {key_slash, 44},
    {key_n, 45},          {key_m, 46},         {key_dot, 47},        {key_tab, 48},       {key_space, 49},
    {key_grave, 50},      {key_backspace, 51}, {key_esc, 53},        {key_rightmeta, 54}, {key_leftmeta, 55},
    {key_leftshift, 56},  {key_capslock, 57},  {key_leftalt, 58},    {key_leftctrl, 59},  {key_rightshift, 60},
    {key_rightalt, 61},   {key_rightctrl, 62}, {key_fn, 63},         {key_f17, 64},       {key_kpdot, 65},
    {key_kpasterisk, 67}, {key_kpplus, 69},    {key_numlock, 71},    {key_kpslash, 75},   {key_kpenter, 76},
    {key_kpminus, 78},    {key_f18, 79},       {key_f19, 80},        {key_kpequal, 81},   {key_kp0, 82},
    {key_kp1, 83},        {key_kp2, 84},       {key_kp3, 85},        {key_kp4, 86},       {key_kp5, 87},
    {key_kp6, 88},        {key_kp7, 89},       {key_f20, 90},        {key_kp8, 91},       {key_kp9, 92},
    {key_yen, 93},        {key_ro, 94},        {key_kpcomma, 95},    {key_f5, 96},        {key_f6, 97},
    {key_f7, 98},         {key_f3, 99},        {key_f8, 100},        {key_f9, 101},       {key_hanja, 102},
    {key_f11, 103},       {key_hangeul, 104},  {key_f13, 105},       {key_f16, 106},      {key_f14, 107},
    {key_f10, 109},       {key_compose, 110},  {key_f12, 111},       {key_f15, 113},      {key_help, 114},
    {key_insert, 114},    {key_home, 115},     {key_pageup, 116},    {key_delete, 117},   {key_f4, 118},
    {key_end, 119},       {key_f2, 120},       {key_pagedown, 121},  {key_f1, 122},       {key_left, 123},
    {key_right, 124},     {key_down, 125},     {key_up, 126},        {key_search, 129},   {key_all_applications, 131},
    {key_scale, 160},     {key_dictate, 176},  {key_voicecommand, 176}, {key_do_not_disturb, 178},
    {key_kbd_layout_next, 63},
};

// Linux code -> system-defined key type. The volume keys arrive this way
// too, as they do from the media row of a desktop keyboard. Where several
// Linux keys share a type, the first one stands for it.
constexpr Mapping mediaMappings[] = {
    {key_volumeup, 0},          {key_volumedown, 1},     {key_brightnessup, 2},    {key_brightnessdown, 3},
    {key_mute, 7},              {key_ejectcd, 14},       {key_ejectclosecd, 14},   {key_switchvideomode, 15},
    {key_playpause, 16},        {key_play, 16},          {key_playcd, 16},         {key_pausecd, 16},
    {key_nextsong, 17},         {key_previoussong, 18},  {key_fastforward, 19},    {key_rewind, 20},
    {key_kbdillumup, 21},       {key_kbdillumdown, 22},  {key_kbdillumtoggle, 23},
};

constexpr std::uint16_t none = 0xFFFF;
constexpr std::size_t codeCount = 0x300;

template <std::size_t count>
constexpr std::array<std::uint16_t, codeCount> indexByLinux(const Mapping (&mappings)[count]) {
  std::array<std::uint16_t, codeCount> table{};
  table.fill(none);
  for (const Mapping& m : mappings) table[m.linuxCode] = m.code;
  return table;
}

constexpr auto keyTable = indexByLinux(keyMappings);
constexpr auto mediaTable = indexByLinux(mediaMappings);

template <std::size_t count>
std::optional<std::uint16_t> firstLinuxOf(const Mapping (&mappings)[count], std::int64_t code) {
  for (const Mapping& m : mappings) {
    if (m.code == code) return m.linuxCode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> virtualKeyOfLinux(std::uint16_t linuxCode) {
  if (linuxCode >= keyTable.size() || keyTable[linuxCode] == none) return std::nullopt;
  return keyTable[linuxCode];
}

std::optional<std::int64_t> mediaTypeOfLinux(std::uint16_t linuxCode) {
  if (linuxCode >= mediaTable.size() || mediaTable[linuxCode] == none) return std::nullopt;
  return mediaTable[linuxCode];
}

std::optional<std::uint16_t> linuxCodeOfVirtualKey(std::uint16_t virtualKeyCode) {
  return firstLinuxOf(keyMappings, virtualKeyCode);
}

std::optional<std::uint16_t> linuxCodeOfMediaType(std::int64_t keyType) {
  return firstLinuxOf(mediaMappings, keyType);
}

}  // namespace velto::keys

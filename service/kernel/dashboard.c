/* The keyboard display's dashboard. Everything is integer arithmetic on
 * static buffers: no allocation, no libc, no floating point, so the wasm32
 * build and the JavaScript made from it paint the same bytes. Every drawing
 * call clips to the frame, so no input can write outside it. */
#include "service/kernel/dashboard.h"

#ifdef __wasm__
/* #name turns the argument into a string, so EXPORT(velto_paint) publishes the function to the
   wasm host under its C name. */
#define EXPORT(name) __attribute__((export_name(#name)))
#else
/* In other builds the macro leaves nothing behind, and these are ordinary functions. */
#define EXPORT(name)
#endif

/* Enumerators are constant expressions in C, so they can size the static arrays. The drawing code
   below places its parts with literal coordinates that fit 428 x 142, so changing WIDTH or HEIGHT
   alone does not move them. */
enum {
  WIDTH = 428,
  HEIGHT = 142,
  INPUT_CAPACITY = 64,
  NAME_CAPACITY = 16,
  HISTORY = 64,
  /* Animated parts step four times a second. */
  PHASE_MS = 250,
};

/* Rows from top to bottom, four bytes per pixel in the order red, green, blue, alpha: 428 x 142 x
   4 = 243,104 bytes. */
static unsigned char frame[WIDTH * HEIGHT * 4];
/* The caller writes a name or a record here, then passes its length to velto_layout or
   velto_sample. The buffer is shared by both, so one text must be handed over before the next is
   written. */
static unsigned char input[INPUT_CAPACITY];

/* The values of the last accepted clock record. `valid` is 0 until the first one arrives.
   `weekday` runs from 1 for Monday to 7 for Sunday, and `source` is 'A' or 'M'. */
struct Clock {
  int valid;
  int year, month, day, hour, minute, second, weekday;
  unsigned char source;
};

/* `controls` is a 16-bit mask with one bit per control, `brightness` runs from 0 to 255, `level`
   from 0 to 15, and `linked` is 0 or 1. */
struct Status {
  int valid;
  unsigned controls;
  int brightness;
  int level;
  unsigned char mode;
  int linked;
};

/* `screen` runs from 1 to 9, `program` and `number` from 0 to 99. `action` is 'R' while running or
   'X' when done. */
struct Step {
  int valid;
  int screen;
  unsigned char mode;
  unsigned char action;
  int program;
  int number;
};

/* Printable ASCII without a terminating zero; layoutLength tells where the name ends. */
static unsigned char layoutName[NAME_CAPACITY];
static int layoutLength;
static struct Clock clock;
static struct Status status;
static struct Step step;
/* The microphone levels of the latest status words, oldest first. */
static unsigned char history[HISTORY];
/* How many entries of `history` are filled, at most HISTORY. */
static int historyCount;
/* Bumped by every accepted event; a paint without force draws only when it
 * or the animation phase moved. */
static unsigned generation = 1;
/* Starts at 0 while `generation` starts at 1, so the first paint draws even without force. */
static unsigned paintedGeneration;
static unsigned paintedPhase;

#ifdef __wasm__
/* The compiler may turn the fill loops into calls of these. */
void* memset(void* to, int value, unsigned long size) {
  /* Counting down tests the size before each step, so a size of 0 writes nothing. */
  unsigned char* out = to;
  while (size--) *out++ = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, unsigned long size) {
  unsigned char* out = to;
  const unsigned char* in = from;
  while (size--) *out++ = *in++;
  return to;
}
#endif

EXPORT(velto_input) unsigned char* velto_input(void) { return input; }
EXPORT(velto_input_capacity) int velto_input_capacity(void) { return INPUT_CAPACITY; }
EXPORT(velto_frame) unsigned char* velto_frame(void) { return frame; }
EXPORT(velto_width) int velto_width(void) { return WIDTH; }
EXPORT(velto_height) int velto_height(void) { return HEIGHT; }

/* ---- Reading records ---------------------------------------------------- */

static int clampLength(int length) {
  /* The length comes from the caller. Holding it to 0..64 keeps every later read inside `input`. */
  if (length < 0) return 0;
  return length > INPUT_CAPACITY ? INPUT_CAPACITY : length;
}

/* -1 marks a character that is not a digit. The number readers pass it on, and the range checks of
   the records then refuse it. */
static int digit(unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

static int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* The decimal number in input[at .. at + count), or -1. */
static int decimal(int at, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    /* One wrong character, a sign or a space included, spoils the whole number. Callers ask for at
       most four digits, so the value stays at 9999 or below. */
    int d = digit(input[at + i]);
    if (d < 0) return -1;
    value = value * 10 + d;
  }
  return value;
}

/* The same contract in base 16, in either letter case. Four digits give at most 65535, which
   leaves -1 free to mean a bad character. */
static int hexadecimal(int at, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    int d = hexDigit(input[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

/* The letters accepted here are the ones modeWord has a word for, so a new mode has to be added in
   both places. */
static int isMode(unsigned char c) { return c == 'H' || c == 'S' || c == 'G' || c == 'K'; }

/* The month must already be known to lie in 1..12, because it indexes the table. Century years are
   leap only when 400 divides them: 2000 is, 1900 is not. */
static int daysIn(int year, int month) {
  static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

/* A clock record is 18 characters: "@T", four digits of year, two each for month, day, hour,
   minute and second, one for the weekday and one for the source, so 2 + 4 + 10 + 1 + 1. */
static int readClock(int length) {
  if (length != 18) return 0;
  struct Clock next;
  next.year = decimal(2, 4);
  next.month = decimal(6, 2);
  next.day = decimal(8, 2);
  next.hour = decimal(10, 2);
  next.minute = decimal(12, 2);
  next.second = decimal(14, 2);
  next.weekday = decimal(16, 1);
  next.source = input[17];
  /* The month is checked before daysIn is called on the next line, which would otherwise read
     outside its table. */
  if (next.year < 0 || next.month < 1 || next.month > 12) return 0;
  if (next.day < 1 || next.day > daysIn(next.year, next.month)) return 0;
  if (next.hour < 0 || next.hour > 23 || next.minute < 0 || next.minute > 59) return 0;
  if (next.second < 0 || next.second > 59 || next.weekday < 1 || next.weekday > 7) return 0;
  if (next.source != 'A' && next.source != 'M') return 0;
  /* The record is built in a local and copied once every check has passed, so a refused record
     leaves the previous clock as it was. The other two readers work the same way. */
  next.valid = 1;
  clock = next;
  return 1;
}

/* A status record is 11 characters. "@S0005FF8S1" means controls 0 and 2 set, brightness 255,
   level 8, mode 'S' and linked. */
static int readStatus(int length) {
  if (length != 11) return 0;
  struct Status next;
  /* Kept as a signed int until it is checked, because the -1 for a bad character would be lost in
     the unsigned field. */
  int controls = hexadecimal(2, 4);
  next.brightness = hexadecimal(6, 2);
  next.level = hexadecimal(8, 1);
  next.mode = input[9];
  next.linked = digit(input[10]);
  if (controls < 0 || next.brightness < 0 || next.level < 0 || !isMode(next.mode)) return 0;
  if (next.linked != 0 && next.linked != 1) return 0;
  next.controls = (unsigned)controls;
  next.valid = 1;
  status = next;
  /* When the history is full, everything moves down one place and the oldest level drops out. The
     count becomes 63, so the new level lands in the last slot. */
  if (historyCount == HISTORY) {
    for (int i = 1; i < HISTORY; ++i) history[i - 1] = history[i];
    --historyCount;
  }
  /* Levels are collected in every mode, so the voice display has its recent past ready when it
     appears. */
  history[historyCount++] = (unsigned char)next.level;
  return 1;
}

/* A step record is 9 characters. "@D1KR0512" means screen 1, mode 'K', running, program 5, step
   12. */
static int readStep(int length) {
  if (length != 9) return 0;
  struct Step next;
  next.screen = digit(input[2]);
  next.mode = input[3];
  next.action = input[4];
  next.program = decimal(5, 2);
  next.number = decimal(7, 2);
  /* Testing for less than 1 refuses both screen 0 and the -1 of a character that is not a digit. */
  if (next.screen < 1 || !isMode(next.mode) || (next.action != 'R' && next.action != 'X')) return 0;
  if (next.program < 0 || next.number < 0) return 0;
  next.valid = 1;
  step = next;
  return 1;
}

EXPORT(velto_layout) void velto_layout(int length) {
  /* The name fills the buffer from its start, without the '@' and type letter of a record. Bytes
     outside printable ASCII are dropped, the first 16 that remain are kept, and a length of 0
     leaves the name empty. */
  length = clampLength(length);
  int kept = 0;
  for (int i = 0; i < length && kept < NAME_CAPACITY; ++i)
    if (input[i] >= 0x20 && input[i] < 0x7F) layoutName[kept++] = input[i];
  layoutLength = kept;
  ++generation;
}

EXPORT(velto_sample) void velto_sample(int length, unsigned tick) {
  (void)tick;
  length = clampLength(length);
  /* Bytes past `length` may be left over from an earlier, longer text, so the length is tested
     before the first two characters are read. Each reader then insists on its own exact length. */
  if (length < 2 || input[0] != '@') return;
  int accepted = 0;
  if (input[1] == 'T') accepted = readClock(length);
  else if (input[1] == 'S') accepted = readStatus(length);
  else if (input[1] == 'D') accepted = readStep(length);
  /* A refused record changes no state and so causes no repaint. */
  if (accepted) ++generation;
}

/* ---- Drawing ------------------------------------------------------------ */

typedef unsigned Color; /* 0xRRGGBB */

/* Every pixel is written here, so this clipping protects the whole frame. With x = -4 and w = 10,
   columns 0 to 5 are painted. A rectangle wholly outside, or one without width or height, leaves
   the loops nothing to do. */
static void fill(int x, int y, int w, int h, Color color) {
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + w > WIDTH ? WIDTH : x + w, y1 = y + h > HEIGHT ? HEIGHT : y + h;
  for (int row = y0; row < y1; ++row) {
    unsigned char* pixel = frame + (row * WIDTH + x0) * 4;
    for (int col = x0; col < x1; ++col) {
      pixel[0] = (unsigned char)(color >> 16);
      pixel[1] = (unsigned char)(color >> 8);
      pixel[2] = (unsigned char)color;
      pixel[3] = 255;
      pixel += 4;
    }
  }
}

/* 5 x 7 glyphs, one byte per row, bit 4 the leftmost column. */
struct Glyph {
  unsigned char c;
  unsigned char rows[7];
};

static const struct Glyph glyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

/* Lower case is folded to capitals for drawing only, so a layout named "Office" is shown as OFFICE
   while theme() still compares the exact letters. */
static const unsigned char* glyphRows(unsigned char c) {
  if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
  for (unsigned i = 0; i < sizeof glyphs / sizeof glyphs[0]; ++i)
    if (glyphs[i].c == c) return glyphs[i].rows;
  return 0; /* a space, or a character the display has no glyph for */
}

/* Draws `length` characters at `scale`; answers the x after the text. */
static int text(const unsigned char* chars, int length, int x, int y, int scale, Color color) {
  for (int i = 0; i < length; ++i) {
    /* A character without a glyph draws nothing but still takes up its cell. A cell is five
       columns and one of space, so at scale 2 the text advances 12 pixels per character. */
    const unsigned char* rows = glyphRows(chars[i]);
    for (int row = 0; rows && row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (rows[row] & (0x10 >> col)) fill(x + col * scale, y + row * scale, scale, scale, color);
    x += 6 * scale;
  }
  return x;
}

/* For zero-terminated text. The length is counted here because there is no strlen without libc. */
static int label(const char* chars, int x, int y, int scale, Color color) {
  int length = 0;
  while (chars[length]) ++length;
  return text((const unsigned char*)chars, length, x, y, scale, color);
}

/* `value` as `count` decimal digits, zero-filled. */
static int number(int value, int count, int x, int y, int scale, Color color) {
  unsigned char digits[4];
  /* Matches the size of `digits`. The lowest digits are the ones kept: with a count of 2, 7 is
     drawn as 07 and 123 would be drawn as 23. */
  if (count > 4) count = 4;
  for (int i = count - 1; i >= 0; --i) {
    digits[i] = (unsigned char)('0' + value % 10);
    value /= 10;
  }
  return text(digits, count, x, y, scale, color);
}

/* `layout` is the exact, case-sensitive name that selects the colours. */
struct Theme {
  const char* layout;
  Color background, panel, accent;
};

static const struct Theme themes[] = {
    {"Office", 0x101820, 0x1B2836, 0x4F9DFF},   {"ChatGPT", 0x0D1A16, 0x16302A, 0x19C37D},
    {"Coding", 0x14101E, 0x241C36, 0xB48CFF},   {"Writing", 0x1C1710, 0x30281A, 0xF2B35B},
    {"Meeting", 0x0E1A1E, 0x183038, 0x3CC8E6},  {"Design", 0x1E1016, 0x361C28, 0xFF6FA8},
    {"Browser", 0x10161E, 0x1C2836, 0x6FB8FF},  {"Media", 0x1E1410, 0x36241C, 0xFF8A4F},
    {"Terminal", 0x0A0F0A, 0x142014, 0x5BE35B}, {"Gaming", 0x1A0E10, 0x30181C, 0xFF4F5E},
    {"Custom", 0x16161A, 0x26262E, 0xC8C8D2},
};

static const struct Theme fallbackTheme = {"", 0x141414, 0x222222, 0xAAAAAA};

static const struct Theme* theme(void) {
  /* A match needs both names to end at the same place, since layoutName has no terminator. "Off"
     runs out while "Office" still has letters, and "Offices" goes on after it, so both get the
     fallback, as does an empty name. */
  for (unsigned t = 0; t < sizeof themes / sizeof themes[0]; ++t) {
    const char* name = themes[t].layout;
    int i = 0;
    while (i < layoutLength && name[i] && name[i] == (char)layoutName[i]) ++i;
    if (i == layoutLength && !name[i]) return &themes[t];
  }
  return &fallbackTheme;
}

/* Accepted records carry one of the four letters, because isMode refuses others. */
static const char* modeWord(unsigned char mode) {
  switch (mode) {
    case 'H': return "HOME";
    case 'S': return "VOICE";
    case 'G': return "THINK";
    case 'K': return "KEYS";
    default: return "----";
  }
}

static const Color ink = 0xF2F4F5, dim = 0x7A8288, good = 0x3DDC84, bad = 0xE5484D;

/* x 0..269, y 0..27: the layout and the keyboard's mode and link. */
static void drawHeader(const struct Theme* look) {
  /* Each region first fills its own area, which wipes what the last paint left there. Together
     with the strip in velto_paint, the regions cover the whole frame without overlapping. */
  fill(0, 0, 270, 28, look->background);
  /* A full name of 16 characters advances 16 x 12 = 192 pixels, from x 8 to x 200, which is where
     the mode word begins. */
  text(layoutName, layoutLength, 8, 7, 2, look->accent);
  if (!status.valid) {
    label("OFFLINE", 200, 11, 1, dim);
    fill(250, 10, 8, 8, dim);
    return;
  }
  label(modeWord(status.mode), 200, 11, 1, ink);
  fill(250, 10, 8, 8, status.linked ? good : bad);
}

/* One cell per control, bit 0 first. */
static void drawControls(unsigned mask, int count, int x, int y, int cell, Color on, Color off) {
  /* Cells are three pixels apart. Sixteen cells of 12 pixels starting at x 10 end at x 247, inside
     the 270-pixel panel. */
  for (int i = 0; i < count; ++i) fill(x + i * (cell + 3), y, cell, cell, (mask >> i) & 1 ? on : off);
}

/* x 0..269, y 28..137: the display step, or what the mode shows. */
static void drawStepRegion(const struct Theme* look, unsigned phase) {
  fill(0, 28, 270, 110, look->panel);
  /* A step takes precedence over the mode display, and is shown even if no status record has
     arrived. */
  if (step.valid) {
    int x = label("PROGRAM ", 10, 36, 2, dim);
    number(step.program, 2, x, 36, 2, ink);
    label("SCREEN", 190, 36, 1, dim);
    number(step.screen, 1, 232, 36, 1, ink);
    label(modeWord(step.mode), 190, 48, 1, dim);
    label("STEP", 10, 62, 1, dim);
    number(step.number, 2, 10, 74, 5, look->accent);
    label(step.action == 'R' ? "RUNNING" : "DONE", 90, 70, 2, ink);
    fill(90, 96, 170, 10, look->background);
    if (step.action == 'X') {
      fill(90, 96, 170, 10, look->accent);
    } else {
      /* Six positions 25 pixels apart. The last starts at 125 and, being 45 wide, ends exactly at
         the 170 pixels of the track. One sweep takes 6 x 250 ms = 1.5 seconds. */
      int at = (int)(phase % 6) * 25;
      fill(90 + at, 96, 45, 10, look->accent);
    }
    return;
  }
  if (!status.valid) {
    label("NO DATA", 10, 70, 3, dim);
    return;
  }
  if (status.mode == 'S') {
    label("LISTENING", 10, 36, 2, ink);
    for (int i = 0; i < historyCount; ++i) {
      /* Bars grow upwards from y 132: level 0 leaves a stub of 2 pixels, level 15 reaches 62. At
         four pixels per bar, 64 bars end at x 265, within the panel. */
      int height = 2 + history[i] * 4;
      fill(10 + i * 4, 132 - height, 3, height, look->accent);
    }
  } else if (status.mode == 'G') {
    label("THINKING", 10, 36, 2, ink);
    /* Offsets from the centre (135, 92) in units of 10 pixels, clockwise from the top. Subtracting
       4 centres each 8-pixel square on its point. One square is lit per phase, so a turn takes two
       seconds. */
    static const signed char ring[8][2] = {{0, -3}, {2, -2}, {3, 0}, {2, 2}, {0, 3}, {-2, 2}, {-3, 0}, {-2, -2}};
    for (int i = 0; i < 8; ++i) {
      Color color = (unsigned)i == phase % 8 ? look->accent : dim;
      fill(135 + ring[i][0] * 10 - 4, 92 + ring[i][1] * 10 - 4, 8, 8, color);
    }
  } else {
    /* Only modes 'K' and 'H' come this far, and both show the sixteen controls. */
    label(status.mode == 'K' ? "KEYS" : "READY", 10, 50, 3, ink);
    drawControls(status.controls, 16, 10, 100, 12, look->accent, look->background);
  }
}

/* x 270..427, y 0..71: the date and time of the latest stamp. */
static void drawDateRegion(const struct Theme* look) {
  static const char* const weekdays[7] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
  fill(270, 0, 158, 72, look->background);
  if (!clock.valid) {
    label("--:--", 280, 8, 3, dim);
    return;
  }
  /* Each call returns the x after its text, so hour, colon and minute follow on from one another.
     The seconds are smaller and start at y 15, which puts their lower edge at y 29 with that of
     the large digits (8 + 21 and 15 + 14). */
  int x = number(clock.hour, 2, 280, 8, 3, ink);
  x = label(":", x, 8, 3, ink);
  x = number(clock.minute, 2, x, 8, 3, ink);
  number(clock.second, 2, x + 4, 15, 2, dim);
  x = number(clock.year, 4, 280, 40, 1, ink);
  x = label("-", x, 40, 1, ink);
  x = number(clock.month, 2, x, 40, 1, ink);
  x = label("-", x, 40, 1, ink);
  number(clock.day, 2, x, 40, 1, ink);
  /* readClock admits weekdays 1 to 7 only, so the index stays in 0..6. */
  label(weekdays[clock.weekday - 1], 352, 38, 2, look->accent);
  label(clock.source == 'A' ? "AUTO" : "SET", 280, 56, 1, dim);
}

/* x 270..427, y 72..141: brightness, microphone level and the controls. */
static void drawStatusRegion(const struct Theme* look) {
  fill(270, 72, 158, 70, look->panel);
  if (!status.valid) return;
  label("LIGHT", 278, 80, 1, dim);
  fill(314, 80, 104, 7, look->background);
  /* Multiplying before dividing keeps the fraction: 128 gives 128 x 104 / 255 = 52 pixels, while
     128 / 255 on its own would be 0. */
  fill(314, 80, status.brightness * 104 / 255, 7, ink);
  label("MIC", 278, 94, 1, dim);
  /* Fifteen segments for levels 0 to 15: level 8 lights the first eight, and level 0 lights none. */
  for (int i = 0; i < 15; ++i) fill(314 + i * 7, 94, 5, 7, i < status.level ? look->accent : look->background);
  label("KEYS", 278, 108, 1, dim);
  /* The upper row shows bits 0 to 7 of the mask and the lower row bits 8 to 15, which the shift
     brings down to bit 0. */
  for (int row = 0; row < 2; ++row)
    drawControls(status.controls >> (row * 8), 8, 314, 108 + row * 12, 8, ink, look->background);
}

EXPORT(velto_paint) int velto_paint(unsigned tick, int force) {
  unsigned phase = tick / PHASE_MS;
  /* Returns 0 with the frame untouched when nothing is new, so the caller can skip copying it; 1
     means it was redrawn. The phase is compared for equality and not for order, so a tick that
     wraps round to 0 still counts as a change. */
  if (!force && generation == paintedGeneration && phase == paintedPhase) return 0;
  const struct Theme* look = theme();
  drawHeader(look);
  drawStepRegion(look, phase);
  /* The strip under the step panel, y 138 to 141, belongs to no region and is painted here. */
  fill(0, 138, 270, 4, look->background);
  drawDateRegion(look);
  drawStatusRegion(look);
  /* Remembered so that the next call can tell whether an event or a new phase has come since this
     paint. */
  paintedGeneration = generation;
  paintedPhase = phase;
  return 1;
}

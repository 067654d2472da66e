/*
 * Generates the flash images, keymaps and encoder maps of the simulated keyboards, and recognises
 * which program an image starts with. Seeds feed Stream, whose bytes fill the programs and the
 * common and per-keyboard regions. The programs are built on first use and then shared by the
 * image builders and firmwareIn, so what gets written and what gets recognised come from the same
 * bytes.
 */
#include "sim/buildset.h"

#include <algorithm>
#include <array>

namespace velto::sim {
namespace {

// Fixed seeds: changing one changes the digests of the default build.
constexpr std::uint64_t kProgramSeed = 0x56454C544F503333;  // + revision
constexpr std::uint64_t kFactorySeed = 0x56454C544F464143;
constexpr std::uint64_t kCommonSeed = 0x56454C544F434F4D;
constexpr std::uint64_t kKeyboardSeed = 0x56454C544F4B4259;  // ^ serial

// splitmix64: tiny, well mixed, and the same on every platform.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  void fill(std::uint8_t* out, std::size_t length) {
    for (std::size_t i = 0; i < length; i += 8) {
      std::uint64_t word = next();
      // Words are stored lowest byte first whatever the host's byte order, and a last partial word
      // is cut: the 0xA164-byte program takes 4 bytes of its final word.
      for (std::size_t b = 0; b < 8 && i + b < length; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }

 private:
  std::uint64_t state_;
};

void putLittle32(std::uint8_t* out, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// A Cortex-M program: vector table (initial stack pointer, reset handler)
// followed by code-like noise of the program's length.
Bytes program(std::uint64_t seed, std::size_t length) {
  Bytes bytes(length);
  Stream(seed).fill(bytes.data(), length);
  putLittle32(bytes.data(), 0x20009000);
  // Cortex-M needs the low bit of a handler address set, for Thumb code. Adding seed & 0xF0 keeps
  // it set: a seed ending in 0x54 gives 0x08000000 + 0x1C1 + 0x50 = 0x08000211.
  putLittle32(bytes.data() + 4, static_cast<std::uint32_t>(kFlashBase + 0x1C1 + (seed & 0xF0)));
  return bytes;
}

const Bytes& revisionProgram(int revision) {
  static const std::array<Bytes, 4> programs = [] {
    std::array<Bytes, 4> all;
    for (int r = 33; r <= 36; ++r) all[r - 33] = program(kProgramSeed + r, *programLength(r));
    return all;
  }();
  // The index is not checked here, so callers must pass 33..36; revisionImage checks before it
  // calls.
  return programs[revision - 33];
}

const Bytes& factoryProgram() {
  static const Bytes bytes = program(kFactorySeed, kFactoryProgramLength);
  return bytes;
}

Bytes image(const Bytes& programBytes, std::uint64_t serial) {
  // Erased bytes go in first, so what the program does not reach below kProgramRegionEnd stays
  // 0xFF. For revision 36 that is 0xA200 - 0xA164 = 156 bytes.
  Bytes flash(kFlashSize, kErased);
  std::copy(programBytes.begin(), programBytes.end(), flash.begin());
  Stream(kCommonSeed).fill(flash.data() + kProgramRegionEnd, kFingerprintEnd - kProgramRegionEnd);
  Stream(kKeyboardSeed ^ serial).fill(flash.data() + kFingerprintEnd, kFlashSize - kFingerprintEnd);
  return flash;
}

bool startsWith(const Bytes& flash, const Bytes& prefix) {
  return flash.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), flash.begin());
}

}  // namespace

std::optional<std::size_t> programLength(int revision) {
  switch (revision) {
    case 33: return 0x97C8;
    case 34: return 0x9E80;
    case 35: return 0x9EA8;
    case 36: return kPackageLength;
    default: return std::nullopt;
  }
}

Bytes revisionImage(int revision, std::uint64_t serial) {
  // An empty result stands for an unknown revision; Bus::create turns it into an exception.
  if (!programLength(revision)) return {};
  return image(revisionProgram(revision), serial);
}

Bytes factoryImage(std::uint64_t serial) { return image(factoryProgram(), serial); }

Bytes package() { return revisionProgram(36); }

Bytes factoryKeymap() {
  // Layer 0 is the base layer; 1 and 3 are the Fn layers with the factory
  // custom keycode on row 0, column 1; the rest holds media and navigation keys.
  static constexpr std::array<std::uint16_t, 60> keys = {
      0x0029, 0x0014, 0x001A, 0x0008, 0x0015, 0x0017, 0x00E0, 0x0004, 0x0016, 0x0007, 0x0009, 0x5221,
      0x0035, 0x7E00, 0x003A, 0x003B, 0x003C, 0x003D, 0x0001, 0x00A8, 0x00A9, 0x00AA, 0x0001, 0x0001,
      0x0001, 0x001E, 0x001F, 0x0020, 0x0021, 0x0022, 0x0001, 0x0050, 0x0051, 0x0052, 0x004F, 0x5223,
      0x0001, 0x7E00, 0x0044, 0x0045, 0x0046, 0x0047, 0x0001, 0x00AE, 0x00AD, 0x00AB, 0x00AC, 0x0001,
      0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,
  };
  Bytes map;
  for (std::uint16_t key : keys) {
    // High byte first: 0x5221 becomes 0x52, 0x21. With 12 keys to a layer, layer 1, row 0, column
    // 1 is entry 13 and starts at byte 26.
    map.push_back(static_cast<std::uint8_t>(key >> 8));
    map.push_back(static_cast<std::uint8_t>(key));
  }
  return map;
}

Bytes factoryEncoders() {
  Bytes map(kEncoderMapLength, 0x00);
  for (std::size_t at = 0; at < kEncoderMapLength; at += 2) map[at + 1] = 0x01;  // transparent
  static constexpr std::uint16_t layer0[] = {0x00AA, 0x00A9, 0x00AC, 0x00AB};
  for (std::size_t i = 0; i < 4; ++i) {
    map[2 * i] = static_cast<std::uint8_t>(layer0[i] >> 8);
    map[2 * i + 1] = static_cast<std::uint8_t>(layer0[i]);
  }
  return map;
}

std::optional<Firmware> firmwareIn(const Bytes& flash) {
  if (flash.size() != kFlashSize) return std::nullopt;
  for (int r = 36; r >= 33; --r) {
    // Just the program bytes are compared, so the serial and the rest of the flash have no
    // influence on the match.
    if (startsWith(flash, revisionProgram(r))) return Firmware{r, false};
  }
  if (startsWith(flash, factoryProgram())) return Firmware{0, true};
  return std::nullopt;
}

}  // namespace velto::sim

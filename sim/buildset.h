#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The synthetic build set: flash images of every firmware revision the tools
// know, the upgrade package, the factory source and the factory keymap. All of
// it is derived from fixed seeds, so every build (and every simulated
// keyboard) produces the same bytes without a firmware binary in the tree.
//
// Layout of every whole-flash image:
//   [0, program length)        the firmware's own program bytes
//   [program length, 0xA200)   erased flash (0xFF)
//   [0xA200, 0x38000)          bytes common to every keyboard of the build
//   [0x38000, 0x40000)         bytes of the one keyboard (its serial seeds them)
// The upgrade replaces bytes [0, 0xA164) with the package and writes the
// program pages [0, 0xA200), keeping 0xA164..0xA1FF as read: those bytes are
// erased flash in every revision, so any of 33..35 upgraded becomes exactly
// the revision-36 image. Factory recovery keeps everything from its boundary
// (0x9F00 from 35, 0xA200 from 36) upwards, which again is erased flash plus
// the common and per-keyboard bytes, so a recovered keyboard holds exactly the
// factory image of its own serial.
namespace velto::sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFlashSize = 0x40000;
inline constexpr std::size_t kPageSize = 256;
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::size_t kProgramRegionEnd = 0xA200;
inline constexpr std::size_t kFingerprintEnd = 0x38000;
inline constexpr std::size_t kFactoryProgramLength = 0x9F00;
inline constexpr std::size_t kPackageLength = 0xA164;
inline constexpr std::size_t kKeymapLength = 120;
// Encoder keycodes: 5 layers of 2 encoders, counter-clockwise then clockwise,
// each big-endian like the keymap.
inline constexpr std::size_t kEncoderMapLength = 40;
inline constexpr std::uint8_t kErased = 0xFF;

// Serial of the keyboard whose preserved bytes the build set's factory.bin
// carries; velto-sim and the tests use it unless they ask for another one.
inline constexpr std::uint64_t kDefaultSerial = 1;

// What a flash image runs, as the simulated firmware sees it.
struct Firmware {
  int revision = 0;      // 33..36 for the optimized builds, 0 for the factory build
  bool factory = false;  // the factory build (answers VIA only, product "RP63")
};

// Program length of revision 33..36; nullopt for anything else.
std::optional<std::size_t> programLength(int revision);

// Whole 262,144-byte flash of a keyboard at `revision` (33..36).
Bytes revisionImage(int revision, std::uint64_t serial = kDefaultSerial);
// Whole flash of a keyboard carrying the factory build.
Bytes factoryImage(std::uint64_t serial = kDefaultSerial);
// The 41,316-byte upgrade package: the revision-36 program.
Bytes package();
// The 120-byte approved factory keymap (both Fn-layer keys 0x7E00).
Bytes factoryKeymap();
// The 40-byte factory encoder keymap: the knob turns the volume, the lever
// skips tracks; the other layers are transparent.
Bytes factoryEncoders();

// Which known program the first bytes of `flash` hold, or nullopt when none
// does (the keyboard then cannot leave its bootloader).
std::optional<Firmware> firmwareIn(const Bytes& flash);

}  // namespace velto::sim
